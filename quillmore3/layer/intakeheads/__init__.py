"""Input layers: one per encoded feature, their factory and their collection per table."""
from quillmore3.layer.intakeheads.intakehead import Intakehead
from quillmore3.layer.intakeheads.idleintake import Idleintake
from quillmore3.layer.intakeheads.intakemint import Intakemint
from quillmore3.layer.intakeheads.intakeset import Intakeset

__all__ = ["Idleintake", "Intakehead", "Intakemint", "Intakeset"]
