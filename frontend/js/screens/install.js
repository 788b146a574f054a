// The install gate and the forced-update gate.
import { gateBody, registerGate } from '../shell/gate.js';

registerGate('install', () => gateBody('<h2 class="gt">Установка Velmo</h2>'));
registerGate('force', () => gateBody('<h2 class="gt">Обновление Velmo</h2>'));
