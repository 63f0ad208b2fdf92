import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { AppIdentityPanel } from './AppIdentityPanel';
import { setBridge } from '../../lib/ipc';
import { FakeBridge } from '../../test/fakeBridge';

function answerIdentity(answer: () => Promise<unknown>) {
  setBridge(new FakeBridge((cmd) => (cmd === 'app_identity' ? answer() : Promise.reject(`unknown command ${cmd}`))));
}

describe('AppIdentityPanel', () => {
  it('shows the identity the desktop reports', async () => {
    answerIdentity(async () => ({
      identifier: 'com.example.desktop.beta',
      productName: 'Zentravo Beta',
      version: '0.1.0-build.103',
    }));

    render(<AppIdentityPanel />);

    expect(await screen.findByTestId('app-identity-product')).toHaveTextContent('Zentravo Beta');
    expect(screen.getByTestId('app-identity-version')).toHaveTextContent('0.1.0-build.103');
    expect(screen.getByTestId('app-identity-identifier')).toHaveTextContent('com.example.desktop.beta');
    expect(screen.queryByTestId('app-identity-error')).not.toBeInTheDocument();
  });

  it.each([
    [
      'the desktop refuses',
      () => answerIdentity(() => Promise.reject('identity unavailable')),
      /^identity unavailable$/,
    ],
    [
      'the answer lacks a field',
      () => answerIdentity(async () => ({ identifier: 'x', productName: 'y' })),
      /^app_identity: .*version/s,
    ],
    ['there is no desktop', () => {}, /not running inside Zentravo/],
  ])('shows an error line when %s', async (_, arrange, text) => {
    arrange();

    render(<AppIdentityPanel />);

    expect(await screen.findByTestId('app-identity-error')).toHaveTextContent(text);
    expect(screen.queryByTestId('app-identity-product')).not.toBeInTheDocument();
  });
});
