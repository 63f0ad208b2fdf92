/**
 * Enter sends, Shift+Enter breaks the line, and nothing sends while an input method is composing: its
 * Enter confirms the composed characters (some engines report that only through key code 229).
 */
export function isSendKey(event: { key: string; shiftKey: boolean; isComposing: boolean; keyCode: number }): boolean {
  return event.key === 'Enter' && !event.shiftKey && !event.isComposing && event.keyCode !== 229;
}

/** The same rule read from a key event of a text field. */
export function isSendKeyEvent(event: {
  key: string;
  shiftKey: boolean;
  nativeEvent: { isComposing: boolean; keyCode: number };
}): boolean {
  return isSendKey({
    key: event.key,
    shiftKey: event.shiftKey,
    isComposing: event.nativeEvent.isComposing,
    keyCode: event.nativeEvent.keyCode,
  });
}
