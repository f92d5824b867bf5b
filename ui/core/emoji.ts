// Emoji shortcodes: the fixed table, search and message parsing.
//
// Exports:
//   EMOJI_SHORTCODES      the 50 entries in display order: { shortcode, icon (an @mdi/js path),
//                         label, category, color? }
//   EMOJI_BY_SHORTCODE    Map shortcode -> entry (exact, case-sensitive)
//   searchEmoji(query)    entries whose shortcode or lower-cased label contains the query
//                         (lower-cased, one leading and one trailing ':' removed); all for ""
//   parseEmojiContent(text) -> EmojiSegment[]: { type: 'text', text } | { type: 'emoji', emoji }
//   types EmojiEntry, EmojiCategory, EmojiSegment
import {
  mdiEmoticonLol, mdiEmoticonExcited, mdiEmoticonHappy, mdiEmoticon, mdiEmoticonWink, mdiEmoticonCool,
  mdiEmoticonNeutral, mdiEmoticonConfused, mdiEmoticonAngry, mdiEmoticonCry, mdiEmoticonFrown,
  mdiEmoticonDead, mdiHeadQuestion, mdiEmoticonKiss, mdiEmoticonDevil, mdiTrophy, mdiHeadset,
  mdiGamepadVariant, mdiCrosshairs, mdiShieldHalfFull, mdiSword, mdiGhost, mdiSkullCrossbones,
  mdiGraveStone, mdiCrown, mdiDiamondStone, mdiFire, mdiLightningBolt, mdiHeart, mdiThumbUp,
  mdiThumbDown, mdiStar, mdiBomb, mdiNumeric10BoxMultiple, mdiEye, mdiHandClap, mdiHandWave,
  mdiHandPeace, mdiHandsPray, mdiHandBackRight, mdiMicrophone, mdiMusicNote, mdiRocketLaunch,
  mdiLock, mdiCoffee, mdiPizza, mdiMoonWaningCrescent, mdiWhiteBalanceSunny, mdiEmoticonPoop, mdiBug
} from '@mdi/js';

export type EmojiCategory = 'faces' | 'gaming' | 'reactions' | 'objects';

export interface EmojiEntry {
  shortcode: string;
  icon: string;
  label: string;
  category: EmojiCategory;
  color?: string;
}

export type EmojiSegment = { type: 'text'; text: string } | { type: 'emoji'; emoji: EmojiEntry };

const GOLD = '#f0b429';
const RED = '#f04848';

const e = (shortcode: string, icon: string, label: string, category: EmojiCategory, color?: string): EmojiEntry =>
  color ? { shortcode, icon, label, category, color } : { shortcode, icon, label, category };

export const EMOJI_SHORTCODES: readonly EmojiEntry[] = Object.freeze([
  e(':lol:', mdiEmoticonLol, 'Laughing', 'faces'),
  e(':laugh:', mdiEmoticonExcited, 'Tears of joy', 'faces'),
  e(':grin:', mdiEmoticonHappy, 'Grin', 'faces'),
  e(':smile:', mdiEmoticon, 'Smile', 'faces'),
  e(':wink:', mdiEmoticonWink, 'Wink', 'faces'),
  e(':cool:', mdiEmoticonCool, 'Cool', 'faces'),
  e(':meh:', mdiEmoticonNeutral, 'Meh', 'faces'),
  e(':eyeroll:', mdiEmoticonConfused, 'Eye roll', 'faces'),
  e(':rage:', mdiEmoticonAngry, 'Rage', 'faces'),
  e(':sad:', mdiEmoticonCry, 'Sad', 'faces'),
  e(':surprise:', mdiEmoticonFrown, 'Surprise', 'faces'),
  e(':dizzy:', mdiEmoticonDead, 'Dizzy', 'faces'),
  e(':think:', mdiHeadQuestion, 'Thinking', 'faces'),
  e(':shush:', mdiEmoticonKiss, 'Shush', 'faces'),
  e(':swear:', mdiEmoticonDevil, 'Swearing', 'faces'),
  e(':gg:', mdiTrophy, 'Good game', 'gaming', GOLD),
  e(':headset:', mdiHeadset, 'Headset', 'gaming'),
  e(':gamepad:', mdiGamepadVariant, 'Gamepad', 'gaming'),
  e(':crosshair:', mdiCrosshairs, 'Crosshair', 'gaming'),
  e(':shield:', mdiShieldHalfFull, 'Shield', 'gaming'),
  e(':sword:', mdiSword, 'Sword', 'gaming'),
  e(':ghost:', mdiGhost, 'Ghost', 'gaming'),
  e(':skull:', mdiSkullCrossbones, 'Skull', 'gaming'),
  e(':rip:', mdiGraveStone, 'RIP', 'gaming'),
  e(':crown:', mdiCrown, 'Crown', 'gaming', GOLD),
  e(':gem:', mdiDiamondStone, 'Gem', 'gaming', '#5eead4'),
  e(':fire:', mdiFire, 'Fire', 'reactions', RED),
  e(':bolt:', mdiLightningBolt, 'Bolt', 'reactions', GOLD),
  e(':heart:', mdiHeart, 'Heart', 'reactions', RED),
  e(':thumbsup:', mdiThumbUp, 'Thumbs up', 'reactions'),
  e(':thumbsdown:', mdiThumbDown, 'Thumbs down', 'reactions'),
  e(':star:', mdiStar, 'Star', 'reactions', GOLD),
  e(':bomb:', mdiBomb, 'Bomb', 'reactions'),
  e(':100:', mdiNumeric10BoxMultiple, '100', 'reactions', RED),
  e(':eyes:', mdiEye, 'Eyes', 'reactions'),
  e(':clap:', mdiHandClap, 'Clap', 'reactions'),
  e(':wave:', mdiHandWave, 'Wave', 'reactions'),
  e(':peace:', mdiHandPeace, 'Peace', 'reactions'),
  e(':pray:', mdiHandsPray, 'Pray', 'reactions'),
  e(':salute:', mdiHandBackRight, 'Fist', 'reactions'),
  e(':mic:', mdiMicrophone, 'Microphone', 'objects'),
  e(':music:', mdiMusicNote, 'Music', 'objects'),
  e(':rocket:', mdiRocketLaunch, 'Rocket', 'objects'),
  e(':lock:', mdiLock, 'Lock', 'objects'),
  e(':coffee:', mdiCoffee, 'Coffee', 'objects'),
  e(':pizza:', mdiPizza, 'Pizza', 'objects'),
  e(':moon:', mdiMoonWaningCrescent, 'Moon', 'objects'),
  e(':sun:', mdiWhiteBalanceSunny, 'Sun', 'objects', GOLD),
  e(':poop:', mdiEmoticonPoop, 'Poop', 'objects'),
  e(':bug:', mdiBug, 'Bug', 'objects')
]);

export const EMOJI_BY_SHORTCODE: ReadonlyMap<string, EmojiEntry> = new Map(
  EMOJI_SHORTCODES.map((entry) => [entry.shortcode, entry])
);

const LOWER_LABELS = EMOJI_SHORTCODES.map((entry) => entry.label.toLowerCase());

export function searchEmoji(query: string): EmojiEntry[] {
  let q = query.toLowerCase();
  if (q.startsWith(':')) q = q.slice(1);
  if (q.endsWith(':')) q = q.slice(0, -1);
  if (!q) return EMOJI_SHORTCODES.slice();
  return EMOJI_SHORTCODES.filter((entry, i) => entry.shortcode.includes(q) || LOWER_LABELS[i].includes(q));
}

// A run is ':' + lower-case letters or digits + ':'. Runs do not overlap: the scan always resumes
// after the closing colon of the run just examined, whether or not it was a shortcode.
export function parseEmojiContent(text: string): EmojiSegment[] {
  const out: EmojiSegment[] = [];
  const run = /:([a-z0-9]+):/g;
  let textStart = 0;
  let m: RegExpExecArray | null;
  while ((m = run.exec(text)) !== null) {
    const entry = EMOJI_BY_SHORTCODE.get(m[0]);
    if (!entry) continue;
    if (m.index > textStart) out.push({ type: 'text', text: text.slice(textStart, m.index) });
    out.push({ type: 'emoji', emoji: entry });
    textStart = run.lastIndex;
  }
  if (textStart < text.length) out.push({ type: 'text', text: text.slice(textStart) });
  return out;
}
