// Screens that live beside the agent detail and reach it through seams: the lead import dialog
// of the buyers tab, the Tuning tab and the pipeline review of the outreach tab. Imported once by
// Home so their seams are in place when the shell mounts.
import '../agents/LeadImportDialog';
import '../agents/TuningTab';
import './PipelineReview';
