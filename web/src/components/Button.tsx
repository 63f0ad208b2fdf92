import type { ButtonHTMLAttributes } from 'react';
import { Spinner } from './Spinner';

export type ButtonVariant = 'primary' | 'gradient' | 'secondary' | 'ghost' | 'link';
export type ButtonSize = 'default' | 'md' | 'sm' | 'lg';

// The gradient variant is the theme's own action class, which sets its weight and its hover fade itself.
const VARIANTS: Record<ButtonVariant, string> = {
  primary: 'bg-primary-gradient font-medium text-primary-foreground transition-colors hover:bg-primary-gradient-hover',
  gradient: 'gradient-primary-button',
  secondary:
    'border border-border bg-transparent font-medium text-foreground transition-colors hover:bg-secondary-hover',
  ghost: 'bg-transparent font-medium text-foreground transition-colors hover:bg-secondary-hover',
  link: 'bg-transparent font-medium text-accent underline-offset-4 hover:underline',
};

const SIZES: Record<ButtonSize, string> = {
  default: 'h-10 px-4 text-sm',
  md: 'h-9 px-3.5 text-sm',
  sm: 'h-8 px-3 text-xs',
  lg: 'h-12 px-6 text-base',
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Shows a spinner and refuses clicks until the work it started is done. */
  busy?: boolean;
}

export function Button({
  variant = 'primary',
  size = 'default',
  busy = false,
  disabled,
  type = 'button',
  className = '',
  children,
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      className={`inline-flex items-center justify-center gap-2 rounded-lg focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background disabled:pointer-events-none disabled:opacity-50 ${VARIANTS[variant]} ${SIZES[size]} ${className}`}
    >
      {busy && <Spinner />}
      {children}
    </button>
  );
}
