import { Moon, Plus, Sun, Sunrise } from 'lucide-react';
import { useRef, useState } from 'react';
import { Composer } from './Composer';
import { dateLine, dayPart, greeting } from './homeText';

const CHIPS = [
  { label: 'Plan a project', prompt: 'Help me plan a new project: ' },
  { label: 'Create a workspace', prompt: 'Set up a new workspace for ' },
  { label: 'Reply for me', prompt: 'Draft a reply for me to ' },
  { label: 'Ask anything', prompt: '' },
];

const WIDGETS = [
  {
    title: 'Build your first app',
    text: 'Describe the app you want and let Zentravo plan, build, and publish it.',
    path: '',
  },
  {
    title: 'Create an automation',
    text: 'Run agents on a schedule or when something happens in your connections.',
    path: '/automations',
  },
  { title: 'Connect your app', text: 'Bring Slack, Gmail, Linear and more into this workspace.', path: '/connections' },
  { title: 'Create a widget', text: 'Generate a live widget for this board from a sentence.', path: '' },
];

const DAY_ICONS = { morning: Sunrise, afternoon: Sun, night: Moon };

interface HomeProps {
  userName: string | null | undefined;
  /** Opens the direct chat on the web with this prompt. */
  sendPrompt: (text: string) => void;
  /** Opens a widget's page: "" for the workspace's home. */
  openWidget: (path: string) => void;
  now?: Date;
}

export function WorkspaceHome({ userName, sendPrompt, openWidget, now = new Date() }: HomeProps) {
  const [text, setText] = useState('');
  const input = useRef<HTMLTextAreaElement>(null);
  const hour = now.getHours();
  const DayIcon = DAY_ICONS[dayPart(hour)];

  const send = (value: string) => {
    setText('');
    sendPrompt(value.trim());
  };

  return (
    <div data-testid="workspace-home" className="mx-auto flex w-full max-w-3xl flex-col gap-6 px-6 py-10">
      <div>
        <p className="flex items-center gap-2 text-xs font-medium tracking-wide text-muted-foreground">
          <DayIcon className="h-4 w-4" aria-hidden />
          {dateLine(now)}
        </p>
        <h1 data-testid="workspace-greeting" className="mt-2 text-3xl font-semibold">
          {greeting(hour, userName)}
        </h1>
      </div>
      <Composer value={text} onChange={setText} onSend={send} inputRef={input} />
      <div className="flex flex-wrap gap-2">
        {CHIPS.map((chip) => (
          <button
            key={chip.label}
            type="button"
            className="rounded-full border border-border px-3 py-1 text-xs hover:bg-secondary-hover"
            onClick={() => {
              setText(chip.prompt);
              input.current?.focus();
            }}
          >
            {chip.label}
          </button>
        ))}
      </div>
      <section>
        <h2 className="mb-3 text-sm font-semibold">Widgets</h2>
        <div className="grid grid-cols-[repeat(auto-fill,minmax(12rem,1fr))] gap-4">
          {WIDGETS.map((widget) => (
            <article
              key={widget.title}
              className="flex aspect-square max-w-[360px] flex-col gap-2 rounded-xl border border-border bg-card p-4"
            >
              <span className="self-start rounded bg-muted/20 px-1.5 text-[10px] text-foreground/80">
                Coming to desktop
              </span>
              <h3 className="text-sm font-semibold">{widget.title}</h3>
              <p className="text-xs text-muted-foreground">{widget.text}</p>
              <button
                type="button"
                className="mt-auto self-start text-xs text-accent hover:underline"
                onClick={() => openWidget(widget.path)}
              >
                Open on web →
              </button>
            </article>
          ))}
          <button
            type="button"
            aria-label="Add widgets"
            title="Coming to desktop"
            onClick={() => openWidget('')}
            className="flex aspect-square max-w-[360px] flex-col items-center justify-center gap-2 rounded-xl border border-dashed border-border p-4 text-muted-foreground hover:bg-secondary-hover"
          >
            <Plus className="h-6 w-6" aria-hidden />
            <span className="text-sm font-medium text-foreground">Add Widgets</span>
            <span className="text-xs">Customise your workspace with useful widgets</span>
          </button>
        </div>
      </section>
    </div>
  );
}
