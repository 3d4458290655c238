// The shape of a JSON record as "path: kind" lines in member order: a list by its first item, a
// map (members named by data, such as server keys) by its first value. Two records of one shape
// differ only in their values.
export function shapeLines(value, maps = [], path = '') {
  if (value === null) return [`${path}: null`];
  if (Array.isArray(value)) {
    return value.length ? shapeLines(value[0], maps, `${path}[]`) : [`${path}: []`];
  }
  if (typeof value === 'object') {
    const entries = Object.entries(value);
    if (maps.includes(path)) {
      return entries.length ? shapeLines(entries[0][1], maps, `${path}{}`) : [`${path}: {}`];
    }
    const lines = entries.flatMap(([k, v]) => shapeLines(v, maps, `${path}.${k}`));
    return lines.length ? lines : [`${path}: {}`];
  }
  return [`${path}: ${typeof value}`];
}
