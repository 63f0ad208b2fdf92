import { useEffect, useState } from 'react';

// Each hook below breaks a rule the lint must refuse: check.mjs expects both rules to fire.
export function Greeting({ name, loud }: { name: string; loud: boolean }) {
  const [text] = useState('Hello');
  // Reads `name` without naming it, so a new name would leave a stale title.
  useEffect(() => {
    document.title = `${text} ${name}`;
  }, [text]);
  // Called only on some renders, so React would pair hooks with the wrong state.
  if (loud) {
    useEffect(() => {
      document.title = name.toUpperCase();
    }, [name]);
  }
  return <p>{text}</p>;
}
