// The catalogue model as the page uses it: rebuilt from a games view, with
// the Play screen's count of learned entries.
import { liveCatalog } from '../lib/catalog.js';
import { setLearnedTag } from '../screens/home.js';

export function takeGames(view) {
  setLearnedTag(liveCatalog(view));
}
