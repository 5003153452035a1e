import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["dist"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks },
    rules: { ...reactHooks.configs.recommended.rules },
  },
  {
    // The terminal's model and parser run in Node (tests, benchmarks): no DOM there.
    files: ["src/terminal/model/**", "src/terminal/parser/**"],
    rules: {
      "no-restricted-globals": ["error", "document", "window", "navigator"],
    },
  },
);
