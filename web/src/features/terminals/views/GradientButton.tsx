import type { ButtonHTMLAttributes } from 'react';

/** The filled call to action of the terminal views, in the theme's gradient. */
export function GradientButton({ className = '', type = 'button', ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      {...rest}
      type={type}
      className={`gradient-primary-button inline-flex h-8 items-center justify-center gap-1.5 px-3 text-xs disabled:pointer-events-none disabled:opacity-50 ${className}`}
    />
  );
}
