import {
  createHashHistory,
  createRootRoute,
  createRoute,
  createRouter,
  Navigate,
  Outlet,
  type RouterHistory,
} from '@tanstack/react-router';
import type { ReactNode } from 'react';
import { z } from 'zod';
import { useAuth } from '../features/auth/AuthProvider';
import { LoginScreen } from '../features/auth/LoginScreen';
import { otpSearchSchema } from '../features/auth/otpNavigation';
import { OtpScreen } from '../features/auth/OtpScreen';
import { ChannelBanner } from '../features/channels/ChannelBanner';
import { PreviewScreen } from '../features/channels/PreviewScreen';
import { previewSearchSchema } from '../features/channels/previewSearch';
import { DevicesScreen } from '../features/deviceLink/DevicesScreen';
import { WorkspaceListScreen } from '../features/workspaces/WorkspaceListScreen';
import { WorkspacePageScreen } from '../features/workspaces/WorkspacePageScreen';
import { PublicOnly, SignedInOnly } from './Guarded';
import { homeTarget } from './guards';

function Layout() {
  return (
    <div className="flex h-full flex-col">
      <div className="flex min-h-0 flex-1 flex-col">
        <Outlet />
      </div>
      <ChannelBanner />
    </div>
  );
}

function Home() {
  return <Navigate to={homeTarget(useAuth())} replace />;
}

function BackHome() {
  return <Navigate to="/" replace />;
}

const rootRoute = createRootRoute({ component: Layout, notFoundComponent: BackHome });

function guarded(kind: 'signedIn' | 'publicOnly', Screen: () => ReactNode) {
  const Guard = kind === 'signedIn' ? SignedInOnly : PublicOnly;
  return function GuardedScreen() {
    return (
      <Guard>
        <Screen />
      </Guard>
    );
  };
}

const homeRoute = createRoute({ getParentRoute: () => rootRoute, path: '/', component: Home });

const loginRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/login',
  component: guarded('publicOnly', LoginScreen),
});

const otpRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/login/otp',
  validateSearch: otpSearchSchema,
  component: guarded('publicOnly', OtpScreen),
});

const previewRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/preview',
  validateSearch: previewSearchSchema,
  component: PreviewScreen,
});

const devicesRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/settings/devices',
  component: guarded('signedIn', DevicesScreen),
});

const workspacesRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/workspaces',
  component: guarded('signedIn', WorkspaceListScreen),
});

// Any text names a workspace; one the backend does not know shows the workspace page's own error.
const workspaceParamsSchema = z.object({ jamId: z.string() });

const workspaceRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/workspace/$jamId',
  params: { parse: (raw) => workspaceParamsSchema.parse(raw), stringify: (params) => params },
  component: guarded('signedIn', WorkspaceRoute),
});

function WorkspaceRoute() {
  const { jamId } = workspaceRoute.useParams();
  return <WorkspacePageScreen jamId={jamId} />;
}

// Each route is its own constant, so its path stays a literal type that links and search readers check.
const routeTree = rootRoute.addChildren([
  homeRoute,
  loginRoute,
  otpRoute,
  previewRoute,
  devicesRoute,
  workspacesRoute,
  workspaceRoute,
]);

/**
 * The page itself is always index.html (served from the app's own scheme), so the route lives in the
 * fragment. A fresh router per sign-in store: switching backends starts from a clean navigation state.
 */
export function createAppRouter(history: RouterHistory = createHashHistory()) {
  return createRouter({ routeTree, history });
}

export type AppRouter = ReturnType<typeof createAppRouter>;

declare module '@tanstack/react-router' {
  interface Register {
    router: AppRouter;
  }
}
