// The fine outline icons on the 20-unit grid, drawn for the window's own buttons.
export const lineIcons = {
  minimise: '<path d="M5 10h10"/>',
  close: '<path d="M5.5 5.5l9 9M14.5 5.5l-9 9"/>',
  check: '<path d="M4.5 10.5l3.5 3.5 7.5-8"/>',
  chevron: '<path d="M6 8l4 4 4-4"/>',
};
