// The icon library file, loaded once for the life of the page when something first needs it;
// a failed load is tried again the next time.
import { reactive } from 'vue';

export const library = reactive({ status: 'idle', data: null });

let loading = null;

// A set's icon name comes from the stored settings: a name such as "l:constructor" must find
// nothing rather than something the map inherits.
function ownMap(map) {
  return Object.freeze(Object.assign(Object.create(null), map && typeof map === 'object' ? map : {}));
}

// What a set's library icon draws: outline markup, a logo path, or null (then the built-in star).
export function libraryDrawing(data, icon) {
  const key = icon.slice(2);
  if (!data) return null;
  if (icon.startsWith('l:') && typeof data.l[key] === 'string') return { outline: data.l[key] };
  if (icon.startsWith('b:') && Array.isArray(data.b[key]) && typeof data.b[key][1] === 'string') return { logo: data.b[key][1] };
  return null;
}

export function loadLibrary(fetcher = fetch) {
  if (library.status === 'ready') return Promise.resolve(library.data);
  if (loading) return loading;
  library.status = 'loading';
  loading = fetcher('icons/library.json')
    .then((r) => {
      if (!r.ok) throw new Error(String(r.status));
      return r.json();
    })
    .then((data) => {
      library.data = Object.freeze({ l: ownMap(data.l), t: ownMap(data.t), b: ownMap(data.b) });
      library.status = 'ready';
      return library.data;
    })
    .catch(() => {
      library.status = 'failed';
      return null;
    })
    .finally(() => {
      loading = null;
    });
  return loading;
}

export function displayName(icon, data) {
  if (icon.startsWith('b:')) return data?.b[icon.slice(2)]?.[0] ?? icon.slice(2);
  return icon.replace(/^l:/, '').replace(/-/g, ' ');
}

// Brands and outline icons that match the query in their name, title or search words.
export function searchLibrary(data, query) {
  const q = query.trim().toLowerCase();
  const brands = Object.keys(data.b).filter((name) => !q || name.includes(q) || data.b[name][0].toLowerCase().includes(q));
  const icons = Object.keys(data.l).filter((name) => !q || name.includes(q) || (data.t[name] ?? '').includes(q));
  return { brands, icons };
}
