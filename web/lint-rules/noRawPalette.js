// Colours come from the theme's roles (tailwind.config.js, src/index.css), never from Tailwind's own palette:
// a raw `amber-500` beside the `warning` role is two ambers that drift apart, and a theme change misses it.
// Class names live in plain strings as often as in className attributes, so every string is read.

const UTILITIES = [
  'bg',
  'text',
  'border',
  'border-[xytrblse]',
  'ring',
  'ring-offset',
  'outline',
  'divide',
  'from',
  'via',
  'to',
  'fill',
  'stroke',
  'placeholder',
  'caret',
  'accent',
  'decoration',
  'shadow',
];
const HUES = [
  'slate',
  'gray',
  'zinc',
  'neutral',
  'stone',
  'red',
  'orange',
  'amber',
  'yellow',
  'lime',
  'green',
  'emerald',
  'teal',
  'cyan',
  'sky',
  'blue',
  'indigo',
  'violet',
  'purple',
  'fuchsia',
  'pink',
  'rose',
];
// A palette shade, white or black (with or without an opacity), or a literal colour in brackets.
const RAW_COLOUR = new RegExp(
  `^(?:${UTILITIES.join('|')})-(?:(?:(?:${HUES.join('|')})-\\d{2,3}|white|black)(?:/|$)|\\[(?:#|rgba?\\(|hsla?\\())`,
);

/** The utility a class applies once its variants (`hover:`, `md:`, `[&>p]:`) and modifiers are taken off. */
function utilityOf(token) {
  let depth = 0;
  let start = 0;
  for (let i = 0; i < token.length; i++) {
    const c = token[i];
    if (c === '[') depth++;
    else if (c === ']') depth--;
    else if (c === ':' && depth === 0) start = i + 1;
  }
  return token.slice(start).replace(/^!?-?/, '');
}

function rawClasses(text) {
  return text.split(/\s+/).filter((token) => token !== '' && RAW_COLOUR.test(utilityOf(token)));
}

/** @type {import('eslint').Rule.RuleModule} */
const noRawPalette = {
  meta: {
    type: 'problem',
    docs: { description: 'Refuse Tailwind palette colours outside the theme; use a role token instead.' },
    messages: {
      raw: "'{{name}}' paints with a raw palette colour; use a role from the theme (tailwind.config.js, src/index.css).",
    },
    schema: [],
  },
  create(context) {
    const check = (node, text) => {
      for (const name of rawClasses(text)) context.report({ node, messageId: 'raw', data: { name } });
    };
    return {
      Literal(node) {
        if (typeof node.value === 'string') check(node, node.value);
      },
      TemplateElement(node) {
        check(node, node.value.cooked ?? node.value.raw);
      },
    };
  },
};

export default { rules: { 'no-raw-palette': noRawPalette } };
