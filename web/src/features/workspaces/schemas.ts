// The shapes of the backend's workspace answers. Members not named here pass through untouched, so a
// newer backend can add fields without breaking an older app; what the screens rely on is checked.
import { z } from 'zod';

const optionalText = z.string().nullish();
const optionalNumber = z.number().nullish();
const optionalFlag = z.boolean().nullish();
const optionalTexts = z.array(z.string()).nullish();

export const jamSummarySchema = z.looseObject({
  id: z.string().min(1),
  name: z.string(),
  createdAt: z.number(),
  description: optionalText,
  type: optionalText,
  updatedAt: optionalNumber,
  lastEditedAt: optionalNumber,
  organizationId: optionalText,
  slug: optionalText,
  status: optionalText,
  agentUsername: optionalText,
  isPublic: optionalFlag,
  iconUrl: optionalText,
  coverImageUrl: optionalText,
  previewUrl: optionalText,
  previewScreenshotUrl: optionalText,
  previewPosterUrl: optionalText,
  previewVideoUrl: optionalText,
  coverAnimationUrl: optionalText,
  tags: optionalTexts,
  roomStates: optionalTexts,
  hasPublishedRoom: optionalFlag,
  primaryRoomId: optionalText,
  ownerUsername: optionalText,
  ownerImage: optionalText,
});
export type JamSummary = z.infer<typeof jamSummarySchema>;

export const jamListAnswerSchema = z.object({ jams: z.array(jamSummarySchema) });

export const jamSchema = z.looseObject({
  id: z.string().min(1),
  name: z.string(),
  description: optionalText,
  type: optionalText,
  isPublic: optionalFlag,
  iconUrl: optionalText,
  coverImageUrl: optionalText,
  createdBy: z.unknown().optional(),
  organizationId: optionalText,
  status: optionalText,
  createdAt: optionalNumber,
  updatedAt: optionalNumber,
  lastEditedAt: optionalNumber,
});
export type Jam = z.infer<typeof jamSchema>;

export const jamAnswerSchema = z.object({ jam: jamSchema });

export const workspaceRoomSchema = z.looseObject({
  id: z.string().min(1),
  title: z.string(),
  state: optionalText,
  isPublic: optionalFlag,
  isArchived: optionalFlag,
  createdAt: optionalNumber,
  lastActivityAt: optionalNumber,
  participantCount: optionalNumber,
  metadata: z.record(z.string(), z.unknown()).nullish(),
});
export type WorkspaceRoom = z.infer<typeof workspaceRoomSchema>;

export const roomsAnswerSchema = z.looseObject({
  rooms: z.array(workspaceRoomSchema),
  channels: z.array(workspaceRoomSchema).nullish(),
  archived: z.array(workspaceRoomSchema).nullish(),
  hasHomeRoom: optionalFlag,
});
export type RoomsAnswer = z.infer<typeof roomsAnswerSchema>;

export const workspaceAgentSchema = z.looseObject({
  id: z.string().min(1),
  agentUsername: optionalText,
  displayName: optionalText,
  kind: optionalText,
  status: optionalText,
  avatarId: optionalText,
});
export type WorkspaceAgent = z.infer<typeof workspaceAgentSchema>;

export const workspaceShellSchema = z.looseObject({
  homeRoom: z.looseObject({ id: z.string(), name: z.string().nullish() }).nullable(),
  agents: z.array(workspaceAgentSchema),
  apps: z.array(
    z.looseObject({
      id: z.string(),
      name: optionalText,
      roomId: optionalText,
      type: optionalText,
      status: optionalText,
      previewUrl: optionalText,
      deployedUrl: optionalText,
    }),
  ),
  activity: z.array(
    z.looseObject({
      id: z.string(),
      roomId: optionalText,
      title: optionalText,
      body: optionalText,
      createdAt: z.number(),
      kind: z.string(),
    }),
  ),
  terminals: z.array(z.looseObject({ roomId: optionalText, terminalId: optionalText })).nullish(),
});
export type WorkspaceShell = z.infer<typeof workspaceShellSchema>;

export const workspacesFlagSchema = z.object({
  enabled: z.boolean(),
  userId: z.string().min(1).nullable(),
});
export type WorkspacesFlag = z.infer<typeof workspacesFlagSchema>;
