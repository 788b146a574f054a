// The account as shown: an account view taken into ACC.
import { ACC, emit } from '../store.js';
import { dmy } from '../format.js';

// The day, month and year of an RFC 3339 time as the program writes it.
function createdDay(t) {
  const ms = Date.parse(t || '');
  return isNaN(ms) ? '' : dmy(ms);
}

// The system of a device the program does not name: the service lists no
// device's system, and the program is made for Windows.
const OTHER_OS = 'Windows';

// takeAccount takes an account view in; the account screen redraws. This
// computer's device is named with the system the program runs on.
export function takeAccount(v) {
  ACC.signedIn = true;
  ACC.mail = v.email || '';
  ACC.via = v.via || '';
  ACC.who = '';
  ACC.staff = v.staff || '';
  ACC.os = v.os || OTHER_OS;
  ACC.devices = (v.devices || []).map((d) => ({
    id: d.id, name: d.name || '', os: d.me ? ACC.os : OTHER_OS, me: !!d.me,
    seen: d.connected ? 'сейчас с ускорением' : 'добавлен ' + createdDay(d.created),
  }));
  emit('account');
}
