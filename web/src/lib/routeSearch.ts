import { z } from 'zod';

/**
 * A query value as it was written. The router reads every query value as JSON where it can, so "123" arrives
 * as a number and "true" as a boolean; their text is what the link said. Anything else (an object, a list,
 * null) is no text at all.
 */
export const searchText = z.union([z.string(), z.number(), z.boolean()]).transform(String);

/** A query value that may be absent; one that is not text counts as absent rather than failing the route. */
export const optionalSearchText = searchText.optional().catch(undefined);
