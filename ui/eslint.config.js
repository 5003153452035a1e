import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

// The layers below the screens never import the screens.
const screens = ["**/app/**", "**/workspace/**", "**/settings/**", "**/hooks/**"];

// The families of host commands and the one module that may call each.
const commandHomes = [
  { home: "src/remote/sshClient.ts", names: "^ssh_", client: "ui/src/remote (SshClient)" },
  { home: "src/local/**", names: "^(local_|tmux_local_)", client: "ui/src/local" },
  { home: "src/keychain/**", names: "^(keychain_|account_secret_)", client: "ui/src/keychain" },
  { home: "src/image/**", names: "^(save_temp_image|read_file_base64)$", client: "ui/src/image" },
];
const notChecked = ["src/**/*.test.{ts,tsx}", "src/**/testing/**"];
const invokeOutside = ({ names, client }) => ({
  selector: `CallExpression[callee.property.name='invoke'] > Literal.arguments:first-child[value=/${names}/]`,
  message: `call these host commands through ${client}`,
});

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
      "src/keychain/**",
      "src/image/**",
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
  // Each family of host commands has one typed client, its home; nothing else
  // names them (a home may name only its own family).
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: [...commandHomes.map((h) => h.home), ...notChecked],
    rules: { "no-restricted-syntax": ["error", ...commandHomes.map(invokeOutside)] },
  },
  ...commandHomes.map(({ home }) => ({
    files: [home],
    ignores: notChecked,
    rules: {
      "no-restricted-syntax": [
        "error",
        ...commandHomes.filter((h) => h.home !== home).map(invokeOutside),
      ],
    },
  })),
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
