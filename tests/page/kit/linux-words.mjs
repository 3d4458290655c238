// Where the Linux build words a text of the page otherwise than the Windows design does, and
// only there: the design names Windows, its proxy settings and its consent prompt, which this
// build does not have. Every other text is the design's, word for word; a suite holds a page to
// the design's words and passes them through `onLinux` once.
export const LINUX_WORDS = [
  ['Запускать вместе с Windows', 'Запускать вместе с системой'],
  ['Системный прокси Windows:', 'Системный прокси:'],
  ['Нужен помощник Windows.', 'Нужен системный помощник.'],
  ['проверит помощника Windows,', 'проверит системного помощника,'],
  ['Удалить помощника Windows', 'Удалить системного помощника'],
  ['нужен небольшой помощник в Windows.', 'нужен небольшой системный помощник.'],
  [
    'Сейчас Windows спросит: «Разрешить этому приложению вносить изменения на вашем устройстве?» Нажмите «Да».',
    'Сейчас система спросит пароль администратора.',
  ],
  ['Windows спросит разрешение администратора.', 'Система спросит пароль администратора.'],
  ['их присылает помощник Windows,', 'их присылает системный помощник,'],
];

export function onLinux(text) {
  return LINUX_WORDS.reduce((out, [design, linux]) => out.replaceAll(design, linux), text);
}
