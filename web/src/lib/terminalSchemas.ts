// Checks on what the desktop's terminal commands and events hand the page. Only the members the page
// reads are checked; the rest passes through, so a newer desktop can add members without breaking it.
import { z } from 'zod';
import type {
  ProviderEventEnvelope,
  ProviderEventSettled,
  TerminalAttachSnapshot,
  TerminalChannelMessage,
  TerminalPrincipalBinding,
  TerminalProviderInfo,
  TerminalSummary,
  TerminalTransitionReservation,
} from './terminalTypes';

// The declared types name the known providers and states; the check accepts any text so that a record of a
// kind this page does not know yet still lists (it then shows under the generic names).
function checked<T>(schema: z.ZodType): z.ZodType<T> {
  return schema as unknown as z.ZodType<T>;
}

const summary = z.looseObject({
  id: z.string(),
  scopeId: z.string(),
  workspaceId: z.string(),
  title: z.string(),
  provider: z.string(),
  status: z.string(),
  providerSessionEstablished: z.boolean(),
  updatedAt: z.number(),
});

export const terminalSummarySchema = checked<TerminalSummary>(summary);
export const terminalSummariesSchema = checked<TerminalSummary[]>(z.array(summary));

const providerInfo = z.looseObject({ provider: z.string(), label: z.string(), installed: z.boolean() });
export const providerInfosSchema = checked<TerminalProviderInfo[]>(z.array(providerInfo));

const envelope = z.looseObject({
  id: z.string(),
  occurredAt: z.string(),
  provider: z.string(),
  kind: z.string(),
  blocking: z.boolean(),
  terminal: z.looseObject({
    id: z.string(),
    scopeId: z.string().nullish(),
    workspaceId: z.string().nullish(),
  }),
});
export const providerEventSchema = checked<ProviderEventEnvelope>(envelope);
export const providerEventsSchema = checked<ProviderEventEnvelope[]>(z.array(envelope));

export const providerEventSettledSchema = checked<ProviderEventSettled>(
  z.looseObject({ eventId: z.string(), terminalId: z.string(), resolution: z.enum(['answered', 'dismissed']) }),
);

export const principalBindingSchema = checked<TerminalPrincipalBinding>(
  z.looseObject({ scopeId: z.string(), userId: z.string() }),
);

export const reservationSchema = checked<TerminalTransitionReservation>(
  z.looseObject({ token: z.string(), terminals: z.array(z.looseObject({ title: z.string() })) }),
);

export const attachSnapshotSchema = checked<TerminalAttachSnapshot>(
  z.looseObject({
    subscriptionId: z.string(),
    terminal: z.unknown(),
    sequence: z.number(),
    bytes: z.instanceof(Uint8Array),
  }),
);

export const channelMessageSchema = checked<TerminalChannelMessage>(
  z.union([
    z.looseObject({
      event: z.literal('output'),
      data: z.looseObject({ terminalId: z.string(), sequence: z.number(), bytes: z.instanceof(Uint8Array) }),
    }),
    z.looseObject({
      event: z.literal('skipped'),
      data: z.looseObject({ terminalId: z.string(), sequence: z.number(), bytes: z.instanceof(Uint8Array) }),
    }),
    z.looseObject({
      event: z.literal('exited'),
      data: z.looseObject({ terminalId: z.string(), exitCode: z.number().nullable() }),
    }),
  ]),
);
