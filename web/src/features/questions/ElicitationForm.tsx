import { type FormEvent, useId, useMemo, useState } from 'react';
import type { ProviderDecision } from '../../lib/terminalTypes';
import { GradientButton } from '../terminals/views/GradientButton';
import {
  buildElicitationContent,
  type ElicitationField,
  elicitationFields,
  fieldTitle,
  formAnswerLabel,
  missingRequired,
  parseStructuredAnswer,
} from './elicitation';

export interface ElicitationFormProps {
  schema: Record<string, unknown> | undefined;
  busy: boolean;
  answer: (decision: ProviderDecision, label: string) => void;
  fail: (text: string) => void;
}

const INPUT =
  'h-8 rounded-lg border border-line bg-terminal-field-deep px-2.5 text-xs outline-none focus:border-terminal-accent-edge';

function FieldControl({
  id,
  field,
  value,
  change,
}: {
  id: string;
  field: ElicitationField;
  value: string;
  change: (value: string) => void;
}) {
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-xs font-medium">
        {fieldTitle(field.name)}
        {field.required && ' *'}
        <span className="font-normal lowercase text-muted-foreground/70">{` · ${field.type}`}</span>
      </label>
      {field.type === 'boolean' ? (
        <select
          id={id}
          data-field={field.name}
          value={value}
          onChange={(event) => change(event.target.value)}
          className={INPUT}
        >
          <option value="">{field.required ? 'Choose…' : 'Not provided'}</option>
          <option value="true">True</option>
          <option value="false">False</option>
        </select>
      ) : (
        <input
          id={id}
          data-field={field.name}
          value={value}
          placeholder={field.type === 'array' || field.type === 'object' ? `JSON ${field.type}` : undefined}
          onChange={(event) => change(event.target.value)}
          className={INPUT}
        />
      )}
    </div>
  );
}

export function ElicitationForm({ schema, busy, answer, fail }: ElicitationFormProps) {
  const fields = useMemo(() => elicitationFields(schema), [schema]);
  // Several cards may ask for a field of the same name at once: each form's ids are its own, so a label
  // never points at another terminal's question.
  const formId = useId();
  const [values, setValues] = useState<Record<string, string>>({});
  const [json, setJson] = useState('{}');
  const blocked = busy || (fields.length > 0 ? missingRequired(fields, values) : json.trim() === '');

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (fields.length > 0) {
      const built = buildElicitationContent(fields, values);
      if (!built.ok) return fail(built.error);
      answer({ action: 'accept', content: built.value }, formAnswerLabel(fields, built.value));
      return;
    }
    const parsed = parseStructuredAnswer(json);
    if (!parsed.ok) return fail(parsed.error);
    answer({ action: 'accept', content: parsed.value }, 'Accepted structured answer');
  };

  return (
    <form data-testid="elicitation-form" onSubmit={submit} className="flex flex-col gap-3">
      {fields.length > 0 ? (
        <div className="grid gap-2 sm:grid-cols-2">
          {fields.map((field, index) => (
            <FieldControl
              key={field.name}
              id={`${formId}-field-${index}`}
              field={field}
              value={values[field.name] ?? ''}
              change={(value) => setValues((current) => ({ ...current, [field.name]: value }))}
            />
          ))}
        </div>
      ) : (
        <label className="flex flex-col gap-1 text-xs font-medium">
          Structured answer · JSON object
          <textarea
            data-testid="elicitation-json"
            rows={3}
            value={json}
            onChange={(event) => setJson(event.target.value)}
            className="rounded-lg border border-line bg-terminal-field-deep p-2 font-mono text-xs outline-none focus:border-terminal-accent-edge"
          />
        </label>
      )}
      <div className="flex flex-wrap gap-2">
        <GradientButton type="submit" disabled={blocked}>
          Send answer
        </GradientButton>
        <button
          type="button"
          disabled={busy}
          onClick={() => answer({ action: 'decline' }, 'Declined')}
          className="h-8 rounded-lg border border-line px-3 text-xs hover:bg-secondary-hover disabled:opacity-50"
        >
          Decline
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => answer({ action: 'cancel' }, 'Cancelled')}
          className="h-8 rounded-lg border border-line px-3 text-xs hover:bg-secondary-hover disabled:opacity-50"
        >
          Cancel
        </button>
      </div>
    </form>
  );
}
