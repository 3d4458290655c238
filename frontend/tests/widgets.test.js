// @vitest-environment happy-dom
import { enableAutoUnmount, mount } from '@vue/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { h, nextTick } from 'vue';
import CircleFlag from '../src/components/CircleFlag.vue';
import ModalSheet from '../src/components/ModalSheet.vue';
import ToggleSwitch from '../src/components/ToggleSwitch.vue';
import { openModals } from '../src/shell/modals.js';

enableAutoUnmount(afterEach);
afterEach(() => {
  document.body.innerHTML = '';
});

function sheet(props, body) {
  return mount(ModalSheet, { props: { title: 'Окно', ...props }, slots: { default: body }, attachTo: document.body });
}

describe('ModalSheet', () => {
  it('closes on Escape and on a press of the backdrop, but not while locked', async () => {
    const open = sheet({}, () => h('button', 'Ок'));
    await open.find('.sheet').trigger('keydown', { key: 'Escape' });
    await open.find('.backdrop').trigger('mousedown');
    await open.find('.sheet').trigger('mousedown');
    expect(open.emitted('close')).toHaveLength(2);

    const locked = sheet({ locked: true }, () => h('button', 'Ок'));
    await locked.find('.sheet').trigger('keydown', { key: 'Escape' });
    await locked.find('.backdrop').trigger('mousedown');
    expect(locked.emitted('close')).toBeUndefined();
    expect(locked.find('.sheet-close').exists()).toBe(false);
  });

  it('focuses the marked element, else the first text field, else the close button', async () => {
    const marked = sheet({}, () => [h('input', { type: 'text' }), h('button', { 'data-autofocus': '' }, 'Да')]);
    await nextTick();
    expect(document.activeElement.textContent).toBe('Да');
    marked.unmount();

    const field = sheet({}, () => [h('button', 'Да'), h('textarea', { id: 'note' })]);
    await nextTick();
    expect(document.activeElement.id).toBe('note');
    field.unmount();

    sheet({}, () => h('p', 'текст'));
    await nextTick();
    expect(document.activeElement.getAttribute('aria-label')).toBe('Закрыть');
  });

  it('gives the focus back where it was and counts itself open while shown', async () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const s = sheet({}, () => h('input', { type: 'text' }));
    await nextTick();
    expect(openModals.count).toBe(1);
    expect(document.activeElement).not.toBe(opener);
    s.unmount();
    expect(openModals.count).toBe(0);
    expect(document.activeElement).toBe(opener);
  });
});

describe('ToggleSwitch', () => {
  it('reports the opposite of its value and nothing while disabled', async () => {
    const on = mount(ToggleSwitch, { props: { modelValue: true, label: 'Автозапуск' } });
    expect(on.attributes()).toMatchObject({ role: 'switch', 'aria-checked': 'true', 'aria-label': 'Автозапуск' });
    await on.trigger('click');
    expect(on.emitted('update:modelValue')).toEqual([[false]]);

    const off = mount(ToggleSwitch, { props: { modelValue: false, label: 'x', disabled: true } });
    await off.trigger('click');
    expect(off.emitted('update:modelValue')).toBeUndefined();
  });
});

describe('CircleFlag', () => {
  it.each([['DE', 'flags/de.webp'], ['nl', 'flags/nl.webp']])('draws %s from %s', (code, src) => {
    const flag = mount(CircleFlag, { props: { code } });
    expect(flag.find('img').attributes('src')).toBe(src);
    expect(flag.find('img').attributes('width')).toBe('22');
  });

  it.each(['', 'deu', '../x', 'd'])('shows the globe for the code "%s"', (code) => {
    const flag = mount(CircleFlag, { props: { code } });
    expect(flag.find('img').exists()).toBe(false);
    expect(flag.find('.globe svg').exists()).toBe(true);
  });

  it('shows the globe when the picture fails to load', async () => {
    const flag = mount(CircleFlag, { props: { code: 'zz' } });
    await flag.find('img').trigger('error');
    expect(flag.find('img').exists()).toBe(false);
    expect(flag.find('.globe').exists()).toBe(true);
  });
});
