// The built-in icons of own sets and of the actions, from the shipped outline set.
import ads from 'lucide-static/icons/megaphone.svg?raw';
import globe from 'lucide-static/icons/globe.svg?raw';
import bank from 'lucide-static/icons/landmark.svg?raw';
import home from 'lucide-static/icons/house.svg?raw';
import swap from 'lucide-static/icons/arrow-left-right.svg?raw';
import guard from 'lucide-static/icons/shield.svg?raw';
import spark from 'lucide-static/icons/sparkles.svg?raw';
import play from 'lucide-static/icons/play.svg?raw';
import briefcase from 'lucide-static/icons/briefcase.svg?raw';
import game from 'lucide-static/icons/gamepad-2.svg?raw';
import chat from 'lucide-static/icons/message-circle.svg?raw';
import star from 'lucide-static/icons/star.svg?raw';
import shieldOff from 'lucide-static/icons/shield-off.svg?raw';
import ban from 'lucide-static/icons/ban.svg?raw';
import shieldCheck from 'lucide-static/icons/shield-check.svg?raw';
import chevronLeft from 'lucide-static/icons/chevron-left.svg?raw';
import chevronRight from 'lucide-static/icons/chevron-right.svg?raw';
import trash from 'lucide-static/icons/trash-2.svg?raw';
import { inner } from '../../icons/app-icons.js';

const all = {
  ads, globe, bank, home, swap, guard, spark, play, case: briefcase, game, chat, star,
  'shield-off': shieldOff, ban, 'shield-check': shieldCheck, 'chevron-left': chevronLeft, 'chevron-right': chevronRight, trash,
};

export const BUILT_IN = ['ads', 'globe', 'bank', 'home', 'swap', 'guard', 'spark', 'play', 'case', 'game', 'chat', 'star'];

export const builtInMarkup = Object.fromEntries(Object.entries(all).map(([k, v]) => [k, inner(v)]));
