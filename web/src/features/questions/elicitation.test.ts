import { describe, expect, it } from 'vitest';
import {
  buildElicitationContent,
  type ElicitationField,
  elicitationFields,
  fieldTitle,
  formAnswerLabel,
  parseStructuredAnswer,
} from './elicitation';

const f = (name: string, type: ElicitationField['type'], required = false): ElicitationField => ({
  name,
  type,
  required,
});

describe('elicitationFields', () => {
  it('keeps the first twelve properties, with known types and the required set', () => {
    const properties = Object.fromEntries(Array.from({ length: 15 }, (_, i) => [`p${i}`, { type: 'string' }]));
    const fields = elicitationFields({ properties, required: ['p0', 'p13'] });
    expect(fields.map((x) => x.name)).toEqual(Array.from({ length: 12 }, (_, i) => `p${i}`));
    expect(fields.filter((x) => x.required).map((x) => x.name)).toEqual(['p0']);
  });

  it.each<[string, unknown, ElicitationField[]]>([
    ['no schema', undefined, []],
    ['no properties', { type: 'object' }, []],
    ['properties as a list', { properties: [{ type: 'string' }] }, []],
    [
      'types trimmed, unknown ones read as text',
      { properties: { a: { type: ' integer ' }, b: { type: 'date' }, c: {}, d: { type: 'boolean' } }, required: 'a' },
      [f('a', 'integer'), f('b', 'string'), f('c', 'string'), f('d', 'boolean')],
    ],
    [
      'required entries that are not text are ignored',
      { properties: { a: {} }, required: [1, 'a'] },
      [f('a', 'string', true)],
    ],
  ])('%s', (_, schema, expected) => {
    expect(elicitationFields(schema)).toEqual(expected);
  });
});

describe('buildElicitationContent', () => {
  it.each<[string, ElicitationField[], Record<string, string>, ReturnType<typeof buildElicitationContent>]>([
    ['a blank optional number is left out, not 0', [f('n', 'number')], { n: '  ' }, { ok: true, value: {} }],
    ['a blank required field fails', [f('who', 'string', true)], { who: ' ' }, { ok: false, error: 'who is required' }],
    ['text is trimmed', [f('s', 'string')], { s: ' hi ' }, { ok: true, value: { s: 'hi' } }],
    ['a whole number in a number field is a number', [f('n', 'number')], { n: '3' }, { ok: true, value: { n: 3 } }],
    ['exponent and sign', [f('n', 'number')], { n: '-1.5e2' }, { ok: true, value: { n: -150 } }],
    [
      'hex, octal and binary integers',
      [f('a', 'integer'), f('b', 'integer'), f('c', 'integer')],
      { a: '0x1F', b: '0o17', c: '-0b101' },
      { ok: true, value: { a: 31, b: 15, c: -5 } },
    ],
    [
      'a fraction in an integer field',
      [f('n', 'integer')],
      { n: '2.5' },
      { ok: false, error: 'n must be a whole number' },
    ],
    ['words in a number field', [f('n', 'number')], { n: 'ten' }, { ok: false, error: 'n must be a number' }],
    ['Infinity is not finite', [f('n', 'number')], { n: 'Infinity' }, { ok: false, error: 'n must be a number' }],
    [
      'booleans',
      [f('a', 'boolean'), f('b', 'boolean')],
      { a: 'true', b: 'false' },
      { ok: true, value: { a: true, b: false } },
    ],
    [
      'a boolean must be spelled out',
      [f('a', 'boolean')],
      { a: 'yes' },
      { ok: false, error: 'a must be true or false' },
    ],
    ['broken JSON', [f('o', 'object')], { o: '{' }, { ok: false, error: 'o must be valid JSON' }],
    ['a list is not an object', [f('o', 'object')], { o: '[1]' }, { ok: false, error: 'o must be a JSON object' }],
    ['null is not an object', [f('o', 'object')], { o: 'null' }, { ok: false, error: 'o must be a JSON object' }],
    ['an object is not a list', [f('l', 'array')], { l: '{}' }, { ok: false, error: 'l must be a JSON array' }],
    [
      'JSON values kept',
      [f('l', 'array'), f('o', 'object')],
      { l: '[1,"x"]', o: '{"k":2}' },
      { ok: true, value: { l: [1, 'x'], o: { k: 2 } } },
    ],
    [
      'the first failure in field order wins',
      [f('a', 'integer'), f('b', 'string', true)],
      { a: 'x' },
      { ok: false, error: 'a must be a whole number' },
    ],
  ])('%s', (_, fields, values, expected) => {
    expect(buildElicitationContent(fields, values)).toEqual(expected);
  });
});

describe('parseStructuredAnswer', () => {
  it.each<[string, ReturnType<typeof parseStructuredAnswer>]>([
    ['{}', { ok: true, value: {} }],
    ['{"a":1}', { ok: true, value: { a: 1 } }],
    ['', { ok: false, error: 'Answer must be a valid JSON object' }],
    ['{a:1}', { ok: false, error: 'Answer must be a valid JSON object' }],
    ['null', { ok: false, error: 'Answer must be a JSON object' }],
    ['[]', { ok: false, error: 'Answer must be a JSON object' }],
    ['"x"', { ok: false, error: 'Answer must be a JSON object' }],
  ])('%j', (text, expected) => {
    expect(parseStructuredAnswer(text)).toEqual(expected);
  });
});

describe('labels', () => {
  it.each([
    ['max_retries', 'Max Retries'],
    ['dry-run', 'Dry Run'],
    ['path', 'Path'],
  ])('%s reads %s', (name, title) => {
    expect(fieldTitle(name)).toBe(title);
  });

  it('joins the sent values in field order and says Accepted for an empty form', () => {
    const fields = [f('b', 'boolean'), f('n', 'number'), f('l', 'array'), f('skip', 'string')];
    expect(formAnswerLabel(fields, { n: 2, b: false, l: [1] })).toBe('false, 2, [1]');
    expect(formAnswerLabel(fields, {})).toBe('Accepted');
  });
});
