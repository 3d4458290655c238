// The server grid's geometry: columns filled top to bottom, rows of one height, and only the
// rows inside the visible band drawn.
export const ROW_HEIGHT = 40;

export function rowCount(servers, columns) {
  return Math.ceil(servers / columns);
}

// Indexes and places of the servers whose rows meet the band [from, to) in the grid's own pixels.
export function visibleCells(servers, columns, from, to) {
  const rows = rowCount(servers, columns);
  const first = Math.max(0, Math.floor(from / ROW_HEIGHT));
  const last = Math.min(rows, Math.ceil(to / ROW_HEIGHT));
  const cells = [];
  for (let column = 0; column < columns; column++) {
    for (let row = first; row < last; row++) {
      const index = column * rows + row;
      if (index < servers) cells.push({ index, row, column });
    }
  }
  return cells;
}

export function cellOf(index, servers, columns) {
  const rows = rowCount(servers, columns);
  return { row: index % rows, column: Math.floor(index / rows) };
}
