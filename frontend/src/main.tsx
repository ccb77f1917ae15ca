// Entry: takes a token from the address before the first render, then mounts the frame inside
// the error screen.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { takeTokenFromAddress } from "./api/startup";
import { ErrorScreen } from "./components/ErrorScreen";
import "./styles.css";
import "./theme-light.css";

const fromAddress = takeTokenFromAddress();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorScreen>
      <App initiallyAuthenticated={fromAddress} />
    </ErrorScreen>
  </StrictMode>,
);
