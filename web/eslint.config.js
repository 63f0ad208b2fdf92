import js from '@eslint/js';
import { defineConfig, globalIgnores } from 'eslint/config';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import local from './lint-rules/noRawPalette.js';

export default defineConfig(
  // The fixtures are broken on purpose; lint-fixtures/check.mjs lints them with this same configuration.
  globalIgnores(['dist/', 'coverage/', 'lint-fixtures/']),
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      // Callbacks are declared as properties, so passing one on never loses a `this` it relied on.
      '@typescript-eslint/method-signature-style': ['error', 'property'],
      // An async function without await is how an implementation of a promise-returning interface turns a
      // throw into the rejection its callers handle.
      '@typescript-eslint/require-await': 'off',
      // A leading underscore marks a parameter kept for its position, as the TypeScript checks already agree.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      // A reason handed through unchanged (an abort signal's own, say) stays the caller's, whatever its type.
      '@typescript-eslint/prefer-promise-reject-errors': ['error', { allowThrowingUnknown: true }],
    },
  },
  {
    // The native bridge rejects with plain texts; the test doubles reproduce its failures as they arrive.
    files: ['**/*.test.{ts,tsx}', 'src/test/**', 'pagetests/**'],
    rules: {
      '@typescript-eslint/only-throw-error': 'off',
      '@typescript-eslint/prefer-promise-reject-errors': 'off',
    },
  },
  {
    // The page bridge answers the page's calls with the desktop's plain error texts, which the IPC module
    // takes as they come.
    files: ['src/bridge/**'],
    rules: { '@typescript-eslint/prefer-promise-reject-errors': 'off' },
  },
  {
    files: ['src/**/*.{ts,tsx}', 'lint-fixtures/**/*.tsx'],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks, local },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // A missing dependency is a stale value at run time, not a style question.
      'react-hooks/exhaustive-deps': 'error',
      'local/no-raw-palette': 'error',
    },
  },
  {
    files: ['pagetests/**/*.ts', 'vite.config.ts', 'bridge.config.ts'],
    languageOptions: { globals: globals.node },
  },
  {
    // The build tools' configuration files and the fixture check are plain JavaScript outside the TypeScript project.
    files: ['**/*.js', '**/*.mjs'],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: globals.node },
  },
);
