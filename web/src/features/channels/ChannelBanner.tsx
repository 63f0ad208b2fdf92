/** The banner for a followed pre-release channel; no channel can be followed yet. */
export function ChannelBanner() {
  return null;
}
