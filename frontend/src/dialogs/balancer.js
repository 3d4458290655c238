// The words of the balancer observation: node names, sizes, times and the copied report.

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

const two = (n) => String(n).padStart(2, '0');

export function clockTime(ms) {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function dateTime(ms) {
  const d = new Date(ms);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()} ${clockTime(ms)}`;
}

export function trafficSize(bytes) {
  const n = Number(bytes) || 0;
  if (n <= 0) return '—';
  if (n <= MIB) return `${Math.max(1, Math.round(n / KIB))} КБ`;
  if (n <= GIB) return `${(n / MIB).toFixed(1).replace('.', ',')} МБ`;
  return `${(n / GIB).toFixed(2).replace('.', ',')} ГБ`;
}

export function nodeName(state, tag) {
  const node = (state.nodes ?? []).find((n) => n.tag === tag);
  if (node?.endpoint) return `${node.endpoint} (${tag})`;
  return tag || '—';
}

export function currentNodes(state) {
  const active = state.active ?? [];
  if (state.byTraffic && active.length > 1) {
    return `${active.length} узла сразу: ${active.map((t) => nodeName(state, t)).join(', ')}`;
  }
  return nodeName(state, state.currentTag);
}

export function nodeState(node) {
  if (!node.probed) return 'ещё не проверен';
  return node.alive ? 'отвечает' : 'не отвечает';
}

function reportNodeState(node) {
  if (!node.probed) return 'ещё не проверен';
  if (node.alive) return `отвечает, ${node.delayMs} мс`;
  return node.error ? `не отвечает (${node.error})` : 'не отвечает';
}

export function switchLine(state, s, between = ' ') {
  const from = s.from ? `${nodeName(state, s.from)} → ` : '';
  return `${clockTime(s.at)}${between}${from}${nodeName(state, s.to)}`;
}

// Newest first, as the dialog lists them.
export function recentSwitches(state, limit = 60) {
  return [...(state.switches ?? [])].reverse().slice(0, limit);
}

export function balancerReport({ appName, mode, now, state }) {
  const switches = state.switches ?? [];
  const lines = [
    `${appName} · балансировщик · ${dateTime(now)}`,
    `Режим: ${mode === 'tun' ? 'TUN' : 'прокси'}; узел определяется ${
      state.byTraffic ? 'по счётчикам трафика (журнал ядра недоступен)' : 'по журналу ядра'
    }`,
    `Стратегия: ${state.strategy || 'не задана'}, узлов: ${state.configured ?? 0}, сессия с ${dateTime(state.startedAt)}`,
    `Сейчас: ${currentNodes(state)}`,
    `Строк журнала ядра разобрано: о выборе узла ${state.detourLines ?? 0}, о пробах ${state.probeLines ?? 0}`,
    '',
    'Узлы:',
    ...(state.nodes ?? []).map(
      (n) =>
        `  ${n.endpoint || n.tag} · ${n.line} · ${n.tag} · ${reportNodeState(n)} · соединений ${n.conns}, трафик ${trafficSize(
          n.bytes,
        )}, за последние 8 с принято ${trafficSize(n.recent)}`,
    ),
    '',
    `Смены узла (${switches.length}):`,
    ...switches.map((s) => `  ${switchLine(state, s)}${s.reason ? ` — ${s.reason}` : ''}`),
  ];
  if (state.settings) lines.push('', 'Настройки из конфигурации:', state.settings);
  return lines.join('\n');
}
