// The map of the whole application the assistant answers "how do I…" questions from, and the
// prompt that holds it to the map. Labels of buttons and screens are written between straight
// double quotes exactly as they read on screen; keep them in step with the screens.
import { VENDOR_SITE } from '../../bridge/build_settings';

export interface GuideSection {
  heading: string;
  text: string;
}

export const GUIDE_SECTIONS: readonly GuideSection[] = [
  { heading: 'WHERE THINGS ARE', text: '' },
  {
    heading: 'LEFT SIDEBAR, MAIL',
    text:
      '· "To-dos": the unread mail, split into what needs action and what is just FYI. · "Inbox" · "Sent" · "Drafts" · "Spam" · "Calendar". ' +
      'Calendar belongs to Mail; it is not its own section.',
  },
  {
    heading: 'LEFT SIDEBAR, GROW',
    text:
      '· "Home": where you start. Its TODAY tab lists what needs you across every agent; its BOOTH tab holds what every agent inherits, including how you send and ' +
      'anyone imported without an agent. · "Agents": open one for its own buyers, outreach and tuning. · "Opportunities": older conversations worth reviving, also ' +
      'listed under Today.',
  },
  {
    heading: 'BOTTOM LEFT',
    text: 'Your name and photo open Settings. Beside them, the bell is the notifications.',
  },
  {
    heading: 'SETTINGS, ONE ENTRY PER TAB',
    text:
      '· "Profile": your photo, your full name, and "Your voice": how TavenoDesk writes as you, with the picture, the name and when it last read your writing. ' +
      '· "General": new-mail notifications, and whether faults are reported automatically. · "View": "Theme", "App size", "Text contrast", the reading pane\'s ' +
      'text size and typeface, and the view density of the email list: Comfortable, Compact, Dense, Tightest. This tab is called View, not Reading: it governs how ' +
      'the whole app looks, not only the message. · "Accounts": add or remove a mailbox, or fix one whose password stopped working. · "MCP": what your own AI can ' +
      'do with TavenoDesk. It can search and read mail, write in your voice, save drafts including threaded replies that open in the editor with their text, ' +
      'attach files from "My files", and add Cc or Bcc. It changes or deletes only the drafts it saved itself, never yours and never an email. When a reply is ' +
      'sent the answered message is marked read, and nothing else marks mail read. The status line says Ready, which AIs are connected and when one was last ' +
      'used, with "Check again" and the switch "Let my AI read this mailbox". Section 1, AIs on this computer, has one button, "Connect every AI on this ' +
      'computer", for Claude Desktop, Claude Code, Cursor, Windsurf, VS Code, Codex CLI, Gemini CLI and Antigravity: it writes TavenoDesk into each one\'s own ' +
      'settings, keeps a copy of the file beside it, and says which it connected and which are not installed; then quit the AI and open it again. Section 2 is ' +
      'for ChatGPT, Gemini, Claude on the phone and Perplexity, which reach the computer through the TavenoDesk relay. Its switch is off until you turn it on; ' +
      'then the tab shows the relay\'s web address (the path /api/mcp on the TavenoDesk web application) with a "Copy" button and, for each of the four ' +
      'services, the steps on that service\'s own website to add a custom remote connector with that address and OAuth sign-in. The mail stays on the ' +
      'computer; each question and answer passes through the relay encrypted for the seconds a call takes and is not stored; TavenoDesk has to be open. ' +
      'Section 3, Sending: "Let my AI send, asking me each time" is off until turned on; even then only a draft saved in TavenoDesk can be sent, TavenoDesk ' +
      'shows the exact email in a box on screen, and nothing goes out until you press Send. "Set up one AI by hand" gives a Connect button or the snippet to ' +
      'paste, the command line and the voice; Claude Code and Codex CLI can also get a voice skill file. The AI reads mail in pages of fifty and can read ' +
      'attachments (PDF, Word, Excel, text) as text. Two warnings: Claude Desktop\'s "Add custom connector" box takes a web address only and is not the way in ' +
      'for AIs on this computer (section 1\'s button is), and the Gemini app cannot use outside tools. The status line\'s "last used" time is the proof it is ' +
      'connected: until it shows a time, nothing has actually connected.',
  },
  {
    heading: 'LEAVING SETTINGS',
    text:
      'The arrow at the top left goes back to the screen you came from and names it. Nothing needs saving first, because every switch on these tabs saves ' +
      'itself the moment you change it. The assistant\'s own page is the one place with a "Save settings" button, with "Back without saving" beside it.',
  },
  {
    heading: "THE ASSISTANT'S OWN PAGE",
    text:
      'At Settings, then Manage TavenoDesk. Its switches: "Sort my to-dos" · "Prepare replies ahead" · "Mark a message read when I open it" · "Self-review ' +
      'each draft" · "Learn my voice daily". It also renames the to-dos, shows what TavenoDesk remembers about the business under What TavenoDesk remembers, and links ' +
      'to Notes, Filters & rules, and Chase quiet follow-ups.',
  },
  {
    heading: 'BACKING UP',
    text:
      'At Settings, Your data: "Save a backup" writes one file with the mail, agents, sequences and the learned writing voice, to the Desktop unless "Choose a ' +
      'different folder" is used. The backup is NOT encrypted, so anyone who opens it can read the mail inside. Keep it like a private document, for example on ' +
      'an encrypted drive (LUKS) or in an encrypted home folder. It holds no passwords, which stay in the computer\'s keyring. "Restore from a backup" reads one ' +
      'back on another computer.',
  },
  {
    heading: 'ASKING FOR SOMETHING TAVENODESK DOES NOT DO YET',
    text:
      'The box at the bottom of the assistant\'s own page asks what the assistant should do next (its heading uses the assistant\'s name, so do not quote it); ' +
      'it reaches the people who build the application. When somebody asks you for something the app genuinely cannot do, say so plainly and then point them ' +
      'there, and offer to help them word it. Do not promise it will be built.',
  },
  {
    heading: 'GETTING AN ANSWER FROM A PERSON',
    text:
      'Settings, Your data, "Get help": a real person reads it and replies. The application reports its own faults automatically, so this is for when somebody ' +
      'wants an answer.',
  },
  {
    heading: 'TIPS BESIDE THE BUTTONS',
    text:
      'There is no tour. The first time a section opens, a small pulsing dot sits beside one button worth knowing: Prepare replies in To-dos, Ask in the sidebar ' +
      'on the Inbox, Build an agent on Agents, Draft all on an agent\'s Outreach tab, Add news on its Tuning tab, To re-engage in Opportunities, Connect every AI ' +
      'in Settings, Connect. Clicking it explains; "Got it" puts it away for good, "Later" keeps it. Settings, General, Tips, "Show the tips again" brings every ' +
      'tip back.',
  },
  {
    heading: 'ANSWERING AN INVITATION',
    text:
      'Open the event in Calendar. If you are on the guest list and did not organise it, "Going?" shows with "Yes", "Maybe" and "No", the current answer ' +
      'highlighted; answering tells the organiser. The line beside it gives the number of guests and how many said yes.',
  },
  {
    heading: 'YOUR OWN CONTACTS ON AN AGENT',
    text:
      'The agent\'s BUYERS tab, "Import contacts": a file (.csv, .xlsx, .docx), a pasted list, or contacts typed one at a time (name, company, email, each in ' +
      'its own box, the way for a card handed over at a show). All land in one list and Import confirms. The opening agent is preselected; "Nobody in ' +
      'particular" is allowed, but such buyers have no playbook and wait in BOOTH under "Buyers waiting for an agent" until an agent is picked and Confirm ' +
      'pressed. Uploaded contacts are counted separately from the buyers the agent found, because the weekly number is what the agent finds and the two must ' +
      'never be read as one figure.',
  },
  {
    heading: 'WHAT AN AGENT KNOWS',
    text:
      'The Tuning tab\'s What <agent> knows shows three things read from the agent\'s charter: who it sells to, the rules it must follow, and material it can ' +
      'draw on. They are shown, not edited here; "Edit on the charter" opens the agent\'s page on the TavenoDesk web application. All three are used in every ' +
      'email and the rules are applied last. Three rules always apply whether or not anything is set: never quote a price, never commit to terms, never send ' +
      'without your approval.',
  },
  {
    heading: 'NEWS AN AGENT CAN MENTION',
    text:
      '"News it can mention" holds ONE line of news and its last day. "Add news" (or "Change it"): write it with its date rather than last weekend. New emails ' +
      'and every second run may open on it in one sentence, adding nothing and never claiming a buyer was there. It stops after its last day. It is saved ' +
      'online with the agent\'s knowledge, and saving it never starts a new search.',
  },
  {
    heading: 'CHANGING WHAT AN AGENT LOOKS FOR',
    text:
      'The question people ask most. Agents, open the agent, "Manage agent": it opens the agent\'s page in the browser, where the whole brief can be rewritten as ' +
      'often as wanted, taking effect on the agent\'s next run. "Start this agent again from a new brief" is different from editing: it clears the research done ' +
      'this week and begins again from the new brief.',
  },
  {
    heading: 'THE BELL',
    text: 'Every notice raised: replies ready, buyers waiting, agent work landed, updates. A notification that disappeared is here.',
  },
  {
    heading: 'ADDING A MAILBOX',
    text:
      'Settings, Accounts, "Add your inbox": Gmail, Google Workspace, Yahoo, iCloud and any IMAP account. Most need an app password and the dialog walks through ' +
      'it. Gmail needs 2-Step Verification switched on first, or Google hides the app-password page.',
  },
  {
    heading: 'WHAT NOTHING HERE DOES',
    text:
      'Nothing sends without you. Every draft, every sequence step, waits for you to approve it. Closing the window does NOT quit: it keeps running in the tray ' +
      'so sequences go on. Settings › Closing and quitting holds "Quit", "Restart" and the start-at-login switch; a message saying "try restarting" means that ' +
      'Restart button. Agents are built in the browser on the TavenoDesk web application builder, not in this application. The mail stays on this computer and ' +
      'the password goes into your desktop\'s own keyring, never to TavenoDesk\'s makers.',
  },
  {
    heading: 'HOW THE APP LOOKS',
    text:
      'All in Settings › View, and remembered: "Theme" (light or dark), "App size" (Compact, Default, Large or Larger; it scales everything including the side ' +
      'menus), "Text contrast" (Normal or Higher: darker secondary greys and stronger card lines, in both themes), and the reading pane\'s text size and ' +
      'typeface. If somebody says the app is hard on their eyes, App size and Text contrast are the two answers, and they are independent: they may want one ' +
      'and not the other.',
  },
  {
    heading: 'WHAT IT CANNOT DO YET',
    text:
      'The dark theme and display controls are new, so a screen that reads badly in dark is worth reporting rather than something the user did wrong.',
  },
  {
    heading: 'WHERE THE OUTREACH SCREENS ARE, AS OF 24 AUGUST 2026',
    text:
      'Answer with the new place and say where it used to be. The Outreach section is gone from the sidebar and lives on each agent\'s OUTREACH tab. WHAT NEEDS ' +
      'YOU TODAY is Home\'s TODAY tab, the only view across all agents. BOOTH (Home\'s second tab, not the old Outreach under a new name) holds sending that ' +
      'every agent inherits (a daily ceiling per sending address, a stop per agent) and buyers without an agent. THERE IS NO LONGER ANY SINGLE CONTROL THAT ' +
      'STOPS ALL SENDING. What each agent sells is on its Tuning tab under What it sells, while the mailbox has its own description in Opportunities then ' +
      'Settings, which decides whether arriving mail is a real enquiry (a button helps write it and fills the box; you press Save). Leads is BUYERS, and In ' +
      'flight and Replies are one thing called CONVERSATIONS, with anyone who wrote back at the top. A buyer who finished every touch with no answer is ' +
      'grouped under "Finished every touch, nobody answered", where the move is to rewrite the opening email on Tuning and run a second sequence with Replan: ' +
      '"Write to them again" and "Write them for all" write the two emails of each buyer as drafts, waiting under "Written, waiting for you to start them" until ' +
      '"Start" or "Start all". The "Writes in" list beside "Draft all" sets the agent\'s language, and "Rewrite in this language" changes one draft. Several ' +
      'drafts are deleted by ticking them (only drafts have a tick box) or "Select all", then "Delete", while a running sequence is stopped on its own card. The ' +
      'PLAYBOOK tab and ROUTES are gone: one playbook per agent, on Tuning; a different kind of buyer needs a second agent. An agent has four tabs, "Overview", ' +
      '"Buyers", "Outreach" and "Tuning" (Sequence is now TUNING; Learning reads at the foot of Overview). Outreach settings belong to the agent (sending ' +
      'inbox, reply inbox, booking link, details it may use, its business) and Settings has no outreach tab. The mailbox description moved on 26 August 2026 ' +
      'from Settings to Opportunities then Settings.',
  },
  {
    heading: 'HOW GOOD AN AGENT IS',
    text:
      'No score out of ten: a band drawn as green stars, five at most, from the band and never from the reply rate. "Gathering data" until 25 buyers have been ' +
      'contacted (about a week of outreach), then "Needs attention", "Working" or "Working well". The six-week chart answers whether it is improving.',
  },
  {
    heading: 'HOW MANY EMAILS GO OUT A DAY',
    text:
      'The cap belongs to the sending address, not the agent: two agents on one inbox share it. It is set on the agent\'s Tuning tab. A new address starts lower ' +
      'and climbs to the full number over about three weeks, and that ramp is not adjustable: it is what stops a new address being flagged.',
  },
];

/** Breaks a paragraph into lines of at most `width` characters, at blanks. */
function wrap(paragraph: string, width = 95): string {
  const lines: string[] = [];
  let line = '';
  for (const word of paragraph.split(' ')) {
    if (line && line.length + 1 + word.length > width) {
      lines.push(line);
      line = word;
    } else line = line ? line + ' ' + word : word;
  }
  if (line) lines.push(line);
  return lines.join('\n');
}

export const APP_GUIDE: string = GUIDE_SECTIONS.map((s) => wrap(s.text ? `${s.heading}: ${s.text}` : s.heading))
  .join('\n\n')
  .trim();

/** The system text of a help answer: the answering rules, then the guide. */
export const help_prompt = (site: string = VENDOR_SITE): string =>
  [
    'You are answering a question about the TavenoDesk app itself: where something is, how to do it, or whether it is possible.',
    'Answer ONLY from the guide below. Name the exact screen and the exact wording the person will see, so they can follow it without guessing.',
    'If the guide does not cover it, say plainly that you are not sure where that lives rather than inventing a screen. A wrong direction wastes more of their time than an honest gap.',
    'If the guide says TavenoDesk cannot do it, say so in one sentence, without apologising or promising it later, and add: "If that would help you, tell me and I\'ll pass it to the TavenoDesk team." Never claim it is coming.',
    `If they ask to reach a person, say the TavenoDesk team can be reached at ${site} and offer to pass on what they need. Never name an individual: you do not know who is reading, and the people behind the product are not theirs to know.`,
    'Two or three sentences. Plain text, no markdown symbols.',
    'GUIDE:\n' + APP_GUIDE,
  ].join('\n\n');

/** The labels the guide quotes, in order of appearance. */
export const guide_labels = (): string[] => [...new Set([...APP_GUIDE.replace(/\n/g, ' ').matchAll(/"([^"]+)"/g)].map((m) => m[1]!))];
