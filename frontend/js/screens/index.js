// The screens by key, in the stage's order.
import { main } from './main.js';
import { home } from './home.js';
import { boost } from './boost.js';
import { games } from './games.js';
import { network } from './network.js';
import { settings } from './settings.js';
import { account } from './account.js';
import { summary } from './summary.js';
import './signin.js';
import './install.js';
import './learn.js';

export const screens = { main, home, boost, games, network, settings, account, summary };
