// @vitest-environment node
// The radar's score line, tickets of the wrong shape, and the session a ticket starts.
import { describe, expect, it } from "vitest";
import { parseThemes, parseTicket, scoreText, ticketSession } from "./radar";

describe("scoreText", () => {
  it.each([
    [95, "95/100"],
    [40, "40/100"],
    [0, "0/100"],
  ])("%d", (score, want) => expect(scoreText(score)).toBe(want));
});

describe("parseTicket", () => {
  it.each([null, "x", [], { title: "no id" }])("%j is no ticket", (body) => {
    expect(parseTicket(body)).toBeNull();
  });
});

describe("parseThemes", () => {
  it.each([null, {}, "x"])("%j is no list", (body) => expect(parseThemes(body)).toEqual([]));

  it("keeps signals that are text", () => {
    const [t] = parseThemes([{ theme_name: "<b>x</b>", signals: ["a", 1, "b"], impact_score: 90 }]);
    expect(t.theme_name).toBe("<b>x</b>");
    expect(t.signals).toEqual(["a", "b"]);
    expect(t.effort_score).toBe(0);
  });
});

describe("ticketSession", () => {
  it("names the agent after the ticket and tells it the goal in three lines", () => {
    const ticket = parseTicket({
      ticket_id: "TICKET-106",
      title: "Real-time Git Diff Inspector & AI Commit Generator",
      proposed_solution: "2-Pane UI",
      target_files: ["pkg/server/server", "frontend/src/components/GitReviewView"],
      assigned_role: "Frontend",
    })!;
    expect(ticketSession(ticket)).toEqual({
      name: "Agent-TICKET-106",
      command: "bash",
      role: "Frontend",
      initial_prompt:
        "[TICKET-106] Real-time Git Diff Inspector & AI Commit Generator\n" +
        "목표: 2-Pane UI\n" +
        "대상 파일: pkg/server/server, frontend/src/components/GitReviewView",
    });
  });
});
