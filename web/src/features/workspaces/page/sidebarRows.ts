// The look of a sidebar row, shared by the header's menu buttons and every section.
export const ROW = 'flex w-full min-w-0 items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm';
export const rowClass = (selected: boolean) =>
  `${ROW} ${selected ? 'bg-secondary-hover text-foreground' : 'text-muted-foreground hover:bg-secondary-hover hover:text-foreground'}`;
