// Raw palette colours the lint must refuse, beside look-alikes it must let through: check.mjs expects exactly
// the five refused below, wherever the class sits.
const TONES = { live: 'bg-emerald-400', idle: 'bg-status-idle' };

export function Badge({ live }: { live: boolean }) {
  return (
    <span className={`rounded-full border hover:border-white/[0.16] ${live ? TONES.live : TONES.idle} md:bg-[#1c1f28]`}>
      <b className="text-white">!</b>
      <i className="bg-amber-500/10 text-[11px] text-terminal-accent-text translate-x-5 whitespace-pre" />
      <i className="border-line bg-preview/10 text-provider-shell ring-ring/50 bg-[url(/cover.png)]" />
    </span>
  );
}
