// Lint rules for the front end: the recommended JavaScript and type-aware TypeScript rules,
// and the rules of React hooks.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'public/'] },
  js.configs.recommended,
  ...tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // The app's commands fail with the shell's error text, a string by contract; the screens
      // show it as it comes (see errorText).
      '@typescript-eslint/prefer-promise-reject-errors': 'off',
    },
  },
  {
    files: ['tests/**'],
    rules: {
      // The fake bridge's handlers are async to answer like the app's promise-based calls.
      '@typescript-eslint/require-await': 'off',
    },
  },
  {
    // The browser run: Node code whose page.evaluate callbacks run in the page.
    files: ['**/*.js', '**/*.mjs'],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
