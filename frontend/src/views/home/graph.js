// The download graph: samples smoothed 1-2-1 and scaled to their maximum, never below a floor.
export const GRAPH_FLOOR = 256 * 1024;

export function smooth(samples) {
  return samples.map((v, i) => {
    const before = samples[i - 1] ?? v;
    const after = samples[i + 1] ?? v;
    return (before + 2 * v + after) / 4;
  });
}

// The polyline's points in a box of the given size, the newest sample at the right edge.
export function graphPoints(samples, width, height, slots = 40) {
  const smoothed = smooth(samples.map((v) => Number(v) || 0));
  const top = Math.max(GRAPH_FLOOR, ...smoothed);
  const step = width / (slots - 1);
  const start = width - step * (smoothed.length - 1);
  return smoothed.map((v, i) => `${(start + i * step).toFixed(1)},${(height - (v / top) * height).toFixed(1)}`).join(' ');
}
