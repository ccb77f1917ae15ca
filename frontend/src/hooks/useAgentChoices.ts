// What the new-agent and dispatch dialogs offer: the agent programs with whether they are
// installed, and the repositories under the projects folder.
import { useEffect, useState } from "react";
import { loadAgentPrograms, type AgentProgram } from "../api/agents";
import { loadProjects } from "../api/git";
import type { GitProject } from "../logic/gitReview";

export interface AgentChoices {
  programs: AgentProgram[] | null; // null until known (or when the daemon cannot be asked)
  projects: GitProject[];
}

export function useAgentChoices(): AgentChoices {
  const [programs, setPrograms] = useState<AgentProgram[] | null>(null);
  const [projects, setProjects] = useState<GitProject[]>([]);
  useEffect(() => {
    let live = true;
    void loadAgentPrograms().then((p) => live && setPrograms(p));
    void loadProjects().then((p) => live && setProjects(p));
    return () => {
      live = false;
    };
  }, []);
  return { programs, projects };
}
