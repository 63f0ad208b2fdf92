import { describe, expect, it } from 'vitest';
import { FetchTimeoutError, RestClientError } from '../../lib/restClient';
import { JamListUnavailableError, toJamListError, toWorkspaceApiError, WorkspaceApiError } from './errors';

const API = 'http://localhost:3000';

describe('workspace list failures', () => {
  it.each([
    [
      'timeout',
      new FetchTimeoutError(),
      'Your jams timed out reaching http://localhost:3000. Check your network.',
      undefined,
    ],
    ['refusal', new RestClientError('Boom', 502, null), 'Failed to load your jams (HTTP 502)', 502],
  ])('%s', (_name, failure, message, status) => {
    const error = toJamListError(failure, API);
    expect(error).toBeInstanceOf(JamListUnavailableError);
    expect(error).toMatchObject({ name: 'JamListUnavailableError', message, status });
  });

  it('passes any other failure unchanged', () => {
    const other = new TypeError('Failed to fetch');
    expect(toJamListError(other, API)).toBe(other);
  });
});

describe('workspace data failures', () => {
  it.each([
    [
      'timeout',
      new FetchTimeoutError(),
      'timeout',
      'Loading channels timed out reaching http://localhost:3000. Check your network.',
      undefined,
    ],
    [
      '401',
      new RestClientError('x', 401, null),
      'unauthorized',
      'Your session is no longer valid. Sign in again.',
      401,
    ],
    ['403', new RestClientError('x', 403, null), 'forbidden', "You don't have access to this workspace.", 403],
    [
      '404 not enabled in any case',
      new RestClientError('Workspaces Not Enabled', 404, null),
      'not_enabled',
      'Workspaces are not enabled for this account.',
      404,
    ],
    [
      '404 other',
      new RestClientError('Jam not found', 404, null),
      'not_found',
      'This workspace no longer exists.',
      404,
    ],
    ['other status', new RestClientError('x', 500, null), 'unavailable', 'Loading channels failed (HTTP 500)', 500],
  ])('%s', (_name, failure, kind, message, status) => {
    const error = toWorkspaceApiError(failure, 'Loading channels', API);
    expect(error).toBeInstanceOf(WorkspaceApiError);
    expect(error).toMatchObject({ name: 'WorkspaceApiError', kind, message, status });
  });

  it('passes any other failure unchanged', () => {
    const other = new Error('bad shape');
    expect(toWorkspaceApiError(other, 'Loading channels', API)).toBe(other);
  });
});
