import colors from 'tailwindcss/colors';
import { TERMINAL_PALETTE } from './src/theme/terminalPalette.ts';

// Every colour role is a CSS variable holding "h s% l%", so a fraction such as bg-destructive/15 can still
// mix the role with transparency. Roles that carry their own alpha ("h s% l% / a") are used whole.
const role = (name) => `hsl(var(${name}) / <alpha-value>)`;
const translucent = (name) => `hsl(var(${name}))`;

// The terminal views' own colours, named as the palette names them: accentEdge gives bg-terminal-accent-edge.
const kebab = (name) => name.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`);
const terminal = Object.fromEntries(Object.entries(TERMINAL_PALETTE).map(([name, hex]) => [kebab(name), hex]));

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  theme: {
    extend: {
      colors: {
        page: role('--background-page'),
        background: role('--background'),
        foreground: role('--foreground'),
        element: role('--background-element'),
        elevated: role('--backgrounds-elevated'),
        card: { DEFAULT: role('--card'), foreground: role('--card-foreground') },
        popover: { DEFAULT: role('--popover'), foreground: role('--popover-foreground') },
        primary: {
          DEFAULT: role('--primary'),
          end: role('--primary-base-end'),
          foreground: role('--primary-foreground'),
        },
        secondary: { DEFAULT: translucent('--secondary'), hover: translucent('--secondary-hover') },
        accent: { DEFAULT: role('--accent'), foreground: role('--accent-foreground') },
        muted: { DEFAULT: role('--muted'), foreground: role('--muted-foreground') },
        destructive: { DEFAULT: role('--destructive'), foreground: role('--destructive-foreground') },
        success: role('--system-success'),
        warning: role('--system-warning'),
        border: translucent('--border'),
        input: { DEFAULT: translucent('--input'), hover: translucent('--input-hover-border') },
        ring: role('--ring'),
        placeholder: translucent('--text-placeholder'),
        // Hairlines by strength; src/index.css says what each one draws.
        line: {
          DEFAULT: translucent('--line'),
          faint: translucent('--line-faint'),
          subtle: translucent('--line-subtle'),
          soft: translucent('--line-soft'),
          strong: translucent('--line-strong'),
          hover: translucent('--line-hover'),
        },
        skeleton: translucent('--skeleton'),
        well: translucent('--well'),
        scrim: translucent('--scrim'),
        // Hues from Tailwind's palette are named here and only here (the lint refuses them in the views), so a
        // role's hue changes in one place.
        status: { ok: colors.emerald[400], attention: colors.amber[400], idle: translucent('--status-idle') },
        preview: { DEFAULT: colors.amber[500], foreground: colors.amber[200] },
        provider: {
          shell: { DEFAULT: colors.sky[400], tint: colors.sky[500] },
          claude: { DEFAULT: colors.orange[400], tint: colors.orange[500] },
          codex: { DEFAULT: colors.emerald[400], tint: colors.emerald[500] },
          cursor: { DEFAULT: colors.white, tint: colors.white },
          kimi: { DEFAULT: colors.violet[400], tint: colors.violet[500] },
        },
        terminal,
      },
      backgroundImage: {
        'primary-gradient': 'var(--primary-base-gradient)',
        'primary-gradient-hover': 'var(--primary-hover-gradient)',
      },
      borderRadius: {
        lg: 'var(--radius)',
        md: 'calc(var(--radius) - 2px)',
        sm: 'calc(var(--radius) - 4px)',
        xl: '0.75rem',
        '2xl': '1rem',
        '3xl': '1.5rem',
      },
      fontFamily: {
        sans: ['"Space Grotesk"', 'system-ui', '-apple-system', '"Segoe UI"', 'Roboto', 'sans-serif'],
        mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'monospace'],
      },
    },
  },
  plugins: [],
};
