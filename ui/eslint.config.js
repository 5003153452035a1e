import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

// The layers below the screens never import the screens.
const screens = ["**/app/**", "**/workspace/**", "**/settings/**", "**/hooks/**"];

export default tseslint.config(
  { ignores: ["dist"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks },
    rules: { ...reactHooks.configs.recommended.rules },
  },
  {
    files: [
      "src/platform/**",
      "src/backend/**",
      "src/store/**",
      "src/i18n/**",
      "src/terminal/**",
      "src/remote/**",
      "src/local/**",
      "src/tmux/**",
    ],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [{ group: screens, message: "layers below the screens must not import them" }],
        },
      ],
    },
  },
  {
    // The view reads the screen through ScreenView and LineView, never the
    // emulator's own fields; it writes only through the model's commands.
    files: ["src/terminal/view/**"],
    ignores: ["src/**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { group: screens, message: "layers below the screens must not import them" },
            {
              group: ["**/model/emulator"],
              importNames: ["TerminalEmulator"],
              message: "the view holds a TerminalModel (createTerminal)",
            },
            { group: ["**/model/line"], importNames: ["Line"], message: "the view reads LineView" },
          ],
        },
      ],
    },
  },
  {
    // Our own tmux client's layer sits below remote and local tabs alike: it
    // runs no command itself, so neither side imports the other through it.
    files: ["src/tmux/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { group: screens, message: "layers below the screens must not import them" },
            {
              group: [
                "**/remote",
                "**/remote/**",
                "**/local",
                "**/local/**",
                "**/platform",
                "**/platform/**",
              ],
              message: "the tmux layer is below remote and local: its callers run its commands",
            },
          ],
        },
      ],
    },
  },
  {
    // The local commands have one typed client, ../local; nothing else names them.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/local/**", "src/**/*.test.{ts,tsx}", "src/**/testing/**"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector:
            "CallExpression[callee.property.name='invoke'] > Literal.arguments:first-child[value=/^(local_|tmux_local_)/]",
          message: "call the local commands through ui/src/local",
        },
      ],
    },
  },
  {
    // Injected by the host as they are (src/framework/bridge_script.h): classic
    // scripts of the page, not modules, using only these of its globals.
    files: ["src/platform/injected/*.js"],
    languageOptions: {
      sourceType: "script",
      globals: Object.fromEntries(
        ["window", "document", "fetch", "setTimeout", "console", "CustomEvent"].map((name) => [
          name,
          "readonly",
        ]),
      ),
    },
  },
  {
    // The terminal's model and parser run in Node (tests, benchmarks): no DOM there.
    files: ["src/terminal/model/**", "src/terminal/parser/**"],
    rules: {
      "no-restricted-globals": ["error", "document", "window", "navigator"],
    },
  },
);
