// Literal colours of the terminal views. They are not theme roles: the terminal surfaces keep their own
// darker family whatever the rest of the interface uses. tailwind.config.js offers each as a `terminal-*`
// colour (`bg-terminal-card`, `text-terminal-hint`), so class names and scripts share one list. Each name
// says what the colour paints; two places that paint the same thing share one name.
export const TERMINAL_PALETTE = {
  // Grounds, from the deepest up.
  canvas: '#111319',
  ground: '#171920',
  pane: '#191B23',
  card: '#1C1F28',
  // A card under the pointer, and the panels that float over the views.
  raised: '#20232D',
  // Bars along a view's edge and the strips that float on them.
  bar: '#222531',
  bubble: '#242733',
  controlHover: '#2A2E3A',

  // Text fields and key caps sit below the ground they are on; a question card's are one step deeper still.
  field: '#15171E',
  fieldDeep: '#14161C',

  // The accent, its fills, edges and text.
  accent: '#7184F2',
  accentWash: '#2D3458',
  accentWashHover: '#37406A',
  accentEdge: '#778DFF',
  accentEdgeStrong: '#8B9BFF',
  icon: '#AAB7FF',
  accentText: '#B8C2FF',
  accentTextStrong: '#C8D0FF',
  userBubble: '#6578E7',

  // Refusals and failures. The three texts differ on purpose: each is tuned to the ground it sits on.
  errorEdge: '#FD5353',
  errorGround: '#351F27',
  errorGroundText: '#FF9A9A',
  errorText: '#FF8A8A',
  errorTextStrong: '#FD7373',

  // A terminal waiting for its person.
  attention: '#EBCB79',
  attentionFill: '#2C2927',
  attentionFillHover: '#3A3530',

  running: '#7AD9A7',
  dim: '#666B7B',
  // Small secondary text (hints, the folder under a title): at least 4.5:1 on every terminal surface.
  hint: '#9096A8',
} as const;

export type TerminalPaletteColour = keyof typeof TERMINAL_PALETTE;
