import type { ReactNode } from 'react';
import { useTooltip } from '../../../components/Tooltip';

export function IconButton({
  label,
  onClick,
  className = '',
  children,
}: {
  label: string;
  onClick: () => void;
  className?: string;
  children: ReactNode;
}) {
  const { anchor, tooltip } = useTooltip(label);
  return (
    <>
      <button
        type="button"
        aria-label={label}
        {...anchor}
        onClick={onClick}
        className={`rounded p-1 text-muted-foreground hover:bg-secondary-hover hover:text-foreground ${className}`}
      >
        {children}
      </button>
      {tooltip}
    </>
  );
}
