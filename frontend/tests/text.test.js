import { describe, expect, it } from 'vitest';
import { byteSize, errorText, plural, shownText } from '../src/shell/text.js';

describe('plural', () => {
  const forms = ['сервер', 'сервера', 'серверов'];
  it.each([
    [0, 'серверов'], [1, 'сервер'], [2, 'сервера'], [4, 'сервера'], [5, 'серверов'],
    [11, 'серверов'], [12, 'серверов'], [14, 'серверов'], [15, 'серверов'], [21, 'сервер'],
    [22, 'сервера'], [25, 'серверов'], [101, 'сервер'], [111, 'серверов'], [112, 'серверов'],
    [122, 'сервера'], [1001, 'сервер'], [1011, 'серверов'],
  ])('%i takes "%s"', (n, form) => {
    expect(plural(n, ...forms)).toBe(form);
  });
});

describe('byteSize', () => {
  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1536, '2 КБ'],
    [1024 * 1024 - 1, '1024 КБ'],
    [1024 * 1024, '1,0 МБ'],
    [1.25 * 1024 * 1024, '1,3 МБ'],
    [1024 ** 3 - 1, '1024,0 МБ'],
    [1024 ** 3, '1,00 ГБ'],
    [2.5 * 1024 ** 3, '2,50 ГБ'],
    [12.345 * 1024 ** 3, '12,35 ГБ'],
  ])('%d bytes read "%s"', (bytes, text) => {
    expect(byteSize(bytes)).toBe(text);
  });
});

describe('errorText', () => {
  it.each([
    ['Сервер не найден — обновите подписку', 'Сервер не найден — обновите подписку'],
    [new Error('сломалось'), 'сломалось'],
    [{ message: 'текст' }, 'текст'],
    ['', 'Что-то пошло не так'],
    [undefined, 'Что-то пошло не так'],
    [null, 'Что-то пошло не так'],
    [42, 'Что-то пошло не так'],
    [{ message: 5 }, 'Что-то пошло не так'],
  ])('%o reads "%s"', (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});

describe('shownText', () => {
  const flags = '🇩🇪'.repeat(3);
  it.each([
    ['', 4, ''],
    [null, 4, ''],
    ['Германия', 8, 'Германия'],
    ['Германия', 4, 'Герм…'],
    // A cut never splits a character made of two code units.
    [flags, 3, '🇩🇪\u{1F1E9}…'],
    [flags, 6, flags],
    ['a😀b', 2, 'a😀…'],
  ])('%j within %i code points reads %j', (text, length, shown) => {
    expect(shownText(text, length)).toBe(shown);
  });

  it('cuts a name of kilobytes at the shown length', () => {
    const long = 'я'.repeat(1 << 20);
    expect(shownText(long)).toBe(`${'я'.repeat(200)}…`);
  });
});
