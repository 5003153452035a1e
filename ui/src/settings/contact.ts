// The external contact form, compiled in from config/backend.json.
export const contactFormUrl: string | undefined =
  typeof __PLOVRIN_BACKEND__ === "undefined" ? undefined : __PLOVRIN_BACKEND__.contactFormUrl;
