import type { ButtonHTMLAttributes } from 'react';

/** The filled call to action of the terminal views, in the theme's gradient. */
export function GradientButton({ className = '', type = 'button', ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      {...rest}
      type={type}
      className={`inline-flex h-8 items-center justify-center gap-1.5 rounded-lg bg-primary-gradient px-3 text-xs font-medium text-primary-foreground hover:bg-primary-gradient-hover disabled:pointer-events-none disabled:opacity-50 ${className}`}
    />
  );
}
