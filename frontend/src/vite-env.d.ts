/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_RELAY_BROKER_URL?: string;
  readonly VITE_SIGN_IN_BASE_URL?: string;
}
