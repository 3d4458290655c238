// The outline icons of the settings list and page tops, from the shipped lucide set.
import activity from 'lucide-static/icons/activity.svg?raw';
import arrowLeft from 'lucide-static/icons/arrow-left.svg?raw';
import chevronRight from 'lucide-static/icons/chevron-right.svg?raw';
import copy from 'lucide-static/icons/copy.svg?raw';
import globe from 'lucide-static/icons/globe.svg?raw';
import grid from 'lucide-static/icons/layout-grid.svg?raw';
import help from 'lucide-static/icons/circle-help.svg?raw';
import refresh from 'lucide-static/icons/refresh-cw.svg?raw';
import term from 'lucide-static/icons/terminal.svg?raw';
import tool from 'lucide-static/icons/wrench.svg?raw';
import { inner } from '../../icons/app-icons.js';

export const settingsIcons = Object.fromEntries(
  Object.entries({ activity, arrowLeft, chevronRight, copy, globe, grid, help, refresh, term, tool }).map(([k, v]) => [
    k,
    inner(v),
  ]),
);
