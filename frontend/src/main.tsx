// Entry: takes a token from the address before the first render, then mounts the frame.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { takeTokenFromAddress } from "./api/startup";
import "./styles.css";

const fromAddress = takeTokenFromAddress();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App initiallyAuthenticated={fromAddress} />
  </StrictMode>,
);
