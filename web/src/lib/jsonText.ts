import type { z } from 'zod';

/**
 * A stored JSON text read through a schema: null when there is no text, when it is not JSON, or when its
 * value fails the schema, so a reader falls back to its default and the stored text stays untouched.
 */
export function parseJsonText<S extends z.ZodType>(schema: S, text: string | null | undefined): z.output<S> | null {
  if (text == null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  const parsed = schema.safeParse(value);
  return parsed.success ? parsed.data : null;
}
