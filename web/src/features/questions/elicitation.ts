// The structured answers an agent asks for: the form built from its schema, and the content sent back.
// Pure: nothing here calls the desktop.
import { z } from 'zod';

export type ElicitationFieldType = 'string' | 'number' | 'integer' | 'boolean' | 'array' | 'object';

export interface ElicitationField {
  name: string;
  type: ElicitationFieldType;
  required: boolean;
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

// A form longer than this is unlikely to be read; the agent gets the first fields only.
const FIELD_LIMIT = 12;

// The agent's schema is read leniently: a field of a type this form cannot take becomes text, a required
// entry that is not a name is skipped, and only a schema without properties gives no form at all.
const formSchema = z.object({
  properties: z.record(z.string(), z.unknown()),
  required: z.array(z.string().nullable().catch(null)).catch([]),
});
const propertySchema = z
  .object({
    type: z
      .string()
      .trim()
      .pipe(z.enum(['string', 'number', 'integer', 'boolean', 'array', 'object']))
      .catch('string'),
  })
  .catch({ type: 'string' });

const jsonObject = z.record(z.string(), z.unknown());
const jsonArray = z.array(z.unknown());

export function elicitationFields(schema: unknown): ElicitationField[] {
  const form = formSchema.safeParse(schema);
  if (!form.success) return [];
  const required = new Set(form.data.required);
  return Object.entries(form.data.properties)
    .slice(0, FIELD_LIMIT)
    .map(([name, property]) => ({ name, type: propertySchema.parse(property).type, required: required.has(name) }));
}

/** "max_retries" reads "Max Retries". */
export function fieldTitle(name: string): string {
  return name
    .replace(/[_-]/g, ' ')
    .replace(/(^|\s)(\S)/g, (_, space: string, first: string) => space + first.toUpperCase());
}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
const PREFIXED = /^[+-]?0(x[0-9a-f]+|o[0-7]+|b[01]+)$/i;

/** A number as the user may type it; NaN for anything else, blank and "Infinity" included. */
export function readNumber(text: string): number {
  if (DECIMAL.test(text)) return Number(text);
  if (PREFIXED.test(text)) {
    const negative = text.startsWith('-');
    const value = Number(text.replace(/^[+-]/, ''));
    return negative ? -value : value;
  }
  return Number.NaN;
}

export function buildElicitationContent(
  fields: readonly ElicitationField[],
  values: Readonly<Record<string, string | undefined>>,
): Outcome<Record<string, unknown>> {
  const content: Record<string, unknown> = {};
  for (const field of fields) {
    const text = (values[field.name] ?? '').trim();
    if (text === '') {
      if (field.required) return { ok: false, error: `${field.name} is required` };
      continue;
    }
    switch (field.type) {
      case 'number':
      case 'integer': {
        const value = readNumber(text);
        if (!Number.isFinite(value) || (field.type === 'integer' && !Number.isInteger(value))) {
          return {
            ok: false,
            error: `${field.name} must be ${field.type === 'integer' ? 'a whole number' : 'a number'}`,
          };
        }
        content[field.name] = value;
        break;
      }
      case 'boolean':
        if (text !== 'true' && text !== 'false') return { ok: false, error: `${field.name} must be true or false` };
        content[field.name] = text === 'true';
        break;
      case 'array':
      case 'object': {
        let parsed: unknown;
        try {
          parsed = JSON.parse(text);
        } catch {
          return { ok: false, error: `${field.name} must be valid JSON` };
        }
        // Checked, not copied: the agent receives the value exactly as the person typed it.
        const fits = (field.type === 'array' ? jsonArray : jsonObject).safeParse(parsed).success;
        if (!fits) return { ok: false, error: `${field.name} must be a JSON ${field.type}` };
        content[field.name] = parsed;
        break;
      }
      default:
        content[field.name] = text;
    }
  }
  return { ok: true, value: content };
}

export function parseStructuredAnswer(text: string): Outcome<Record<string, unknown>> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, error: 'Answer must be a valid JSON object' };
  }
  return jsonObject.safeParse(parsed).success
    ? { ok: true, value: parsed as Record<string, unknown> }
    : { ok: false, error: 'Answer must be a JSON object' };
}

/** What the card shows as the answer to a submitted form: its values in field order. */
export function formAnswerLabel(fields: readonly ElicitationField[], content: Record<string, unknown>): string {
  const parts = fields
    .filter((field) => field.name in content)
    .map((field) => {
      const value = content[field.name];
      if (typeof value === 'object') return JSON.stringify(value);
      // eslint-disable-next-line @typescript-eslint/no-base-to-string -- a form answer holds JSON values, objects handled above
      return String(value);
    });
  return parts.length === 0 ? 'Accepted' : parts.join(', ');
}

/** A required field left blank keeps the form from being sent. */
export function missingRequired(
  fields: readonly ElicitationField[],
  values: Readonly<Record<string, string | undefined>>,
): boolean {
  return fields.some((field) => field.required && (values[field.name] ?? '').trim() === '');
}
