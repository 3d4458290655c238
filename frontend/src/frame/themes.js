// The colour themes. An empty or unknown stored id means the first row, shown as "blue".
export const themes = [
  { id: '', attr: 'blue', name: 'Синий', accent: '#92b7ff', bright: '#bfd4ff', dim: '#3b5688',
    line: [113, 163, 255], wash: [86, 144, 255], action: '#365da2', actionHover: '#426db8',
    actionLine: '#5c8be0', hue: 0, saturation: 1 },
  { id: 'violet', attr: 'violet', name: 'Фиолетовый', accent: '#b7a4ff', bright: '#d9cfff', dim: '#4f4589',
    line: [160, 140, 255], action: '#5a48a6', actionHover: '#6955bd', actionLine: '#8a76e6',
    hue: 40, saturation: 1 },
  { id: 'teal', attr: 'teal', name: 'Бирюзовый', accent: '#7fd3d6', bright: '#bdecee', dim: '#2f666c',
    line: [100, 200, 205], action: '#2b7279', actionHover: '#2d7880', actionLine: '#4fb1b8',
    hue: -38, saturation: 0.9 },
  { id: 'graphite', attr: 'graphite', name: 'Серый', accent: '#c5ccd8', bright: '#e4e8ef', dim: '#4b5262',
    line: [190, 198, 212], action: '#4a5263', actionHover: '#596274', actionLine: '#7d8799',
    hue: 0, saturation: 0.12 },
  { id: 'rose', attr: 'rose', name: 'Розовый', accent: '#e4a6d4', bright: '#f3d3ea', dim: '#7a4669',
    line: [228, 166, 212], action: '#8a4472', actionHover: '#9c5083', actionLine: '#c67ab0',
    hue: 95, saturation: 0.75 },
  { id: 'olive', attr: 'olive', name: 'Оливковый', accent: '#b8cf96', bright: '#dde8cc', dim: '#55653d',
    line: [184, 207, 150], action: '#55682f', actionHover: '#64713a', actionLine: '#8ea866',
    hue: -135, saturation: 0.6 },
];

export function themeOf(id) {
  return themes.find((t) => t.id === id) ?? themes[0];
}

function rgba([r, g, b], alpha) {
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

export function themeVariables(theme) {
  return {
    '--accent': theme.accent,
    '--accent-bright': theme.bright,
    '--accent-dim': theme.dim,
    '--accent-line': rgba(theme.line, 0.6),
    '--accent-line-soft': rgba(theme.line, 0.25),
    '--accent-wash': rgba(theme.wash ?? theme.line, 0.1),
    '--action': theme.action,
    '--action-hover': theme.actionHover,
    '--action-line': theme.actionLine,
  };
}

export function applyTheme(theme, root = document.documentElement) {
  root.dataset.theme = theme.attr;
  for (const [name, value] of Object.entries(themeVariables(theme))) root.style.setProperty(name, value);
}
