import type { ReactNode } from 'react';
import { Avatar } from './Avatar';
import { Menu, type MenuEntry, type MenuPlacement } from './Menu';
import type { SidebarModel } from './sidebarTypes';

// Both layouts open the same two menus; only the button that opens each differs between them.
const MENUS: Record<'workspace' | 'profile', { label: string; entries: (model: SidebarModel) => MenuEntry[] }> = {
  workspace: { label: 'Workspace menu', entries: (model) => model.workspaceMenu },
  profile: { label: 'Profile menu', entries: (model) => model.profileMenu },
};

/** One of the sidebar's menus behind a button the layout draws; drawn from `open`, it can show the state. */
export function SidebarMenu({
  menu,
  model,
  placement,
  buttonLabel,
  className,
  children,
}: {
  menu: keyof typeof MENUS;
  model: SidebarModel;
  placement: MenuPlacement;
  /** The button's accessible name where it shows no text of its own. */
  buttonLabel?: string;
  className: string;
  children: ReactNode | ((open: boolean) => ReactNode);
}) {
  const { label, entries } = MENUS[menu];
  return (
    <Menu
      label={label}
      testId={`${menu}-menu`}
      placement={placement}
      entries={entries(model)}
      trigger={({ open, toggle }) => (
        <button
          type="button"
          data-testid={`${menu}-menu-button`}
          aria-label={buttonLabel}
          aria-expanded={open}
          onClick={toggle}
          className={className}
        >
          {typeof children === 'function' ? children(open) : children}
        </button>
      )}
    />
  );
}

/** The signed-in person's picture with the dot that says they are online; the parent places the dot. */
export function OnlineAvatar({ model }: { model: SidebarModel }) {
  return (
    <>
      <Avatar name={model.userName} imageUrl={model.avatarUrl} />
      <span
        aria-label="Online"
        className="absolute bottom-0 right-0 h-2.5 w-2.5 rounded-full border-2 border-element bg-success"
      />
    </>
  );
}
