// Literal colours of the terminal views. They are not theme roles: the terminal surfaces keep their own
// darker family whatever the rest of the interface uses. tailwind.config.js offers each as a `terminal-*`
// colour (`bg-terminal-card`, `text-terminal-dim-text`), so class names and scripts share one list.
export const TERMINAL_PALETTE = {
  terminalBackground: '#111319',
  workspaceBackground: '#171920',
  captainPane: '#191B23',
  card: '#1C1F28',
  cardHover: '#20232D',
  dialogPanel: '#20232D',
  header: '#222531',
  captainComposer: '#22252F',
  captainBubble: '#242733',
  dialogInput: '#15171E',
  questionInput: '#14161C',
  keysToggleHover: '#2A2E3A',
  keyButtonHover: '#2D3458',
  reopenHover: '#37406A',
  accentFill: '#7184F2',
  selectedTileBorder: '#7C8FFF',
  inputFocusBorder: '#778DFF',
  keyButtonHoverBorder: '#8B9BFF',
  icon: '#AAB7FF',
  noteText: '#B8C2FF',
  reopenText: '#C7CEFF',
  codeText: '#C8D0FF',
  userBubble: '#6578E7',
  errorBorder: '#FD5353',
  dialogErrorText: '#FF8A8A',
  toastErrorText: '#FF9A9A',
  questionErrorText: '#FD7373',
  errorToastBackground: '#351F27',
  amberPillBackground: '#2C2927',
  amberPillHover: '#3A3530',
  amberText: '#EBCB79',
  dimText: '#666B7B',
  // Small secondary text (hints, the folder under a title): at least 4.5:1 on every terminal surface.
  hintText: '#9096A8',
  runningDot: '#7AD9A7',
} as const;

export type TerminalPaletteColour = keyof typeof TERMINAL_PALETTE;
