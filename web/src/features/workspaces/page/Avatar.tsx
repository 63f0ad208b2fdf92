/** A round picture, or the first letter of the name, or "U" when there is neither. */
export function Avatar({
  name,
  imageUrl,
  className = 'h-8 w-8',
}: {
  name: string;
  imageUrl: string | null;
  className?: string;
}) {
  if (imageUrl) return <img src={imageUrl} alt="" className={`${className} shrink-0 rounded-full object-cover`} />;
  return (
    <span
      className={`${className} inline-flex shrink-0 items-center justify-center rounded-full bg-muted/25 text-sm font-semibold text-foreground`}
    >
      {name.trim().charAt(0).toUpperCase() || 'U'}
    </span>
  );
}
