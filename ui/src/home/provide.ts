// Screens that live beside the agent detail and reach it through seams: the lead import dialog of
// the buyers tab and the Tuning tab. Imported once by Home so their seams are in place when the
// shell mounts.
import '../agents/LeadImportDialog';
import '../agents/TuningTab';
