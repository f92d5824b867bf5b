// Fonts carried in the bundle (nothing is fetched at run time). Body text: Montserrat, all of
// its subsets. Headings: Google Sans in the scripts Montserrat also covers, plus Greek; other
// scripts in headings fall back to the system sans-serif, which keeps the bundle small.
import '@fontsource/montserrat/400.css';
import '@fontsource/montserrat/500.css';
import '@fontsource/montserrat/600.css';
import '@fontsource/montserrat/700.css';
import '@fontsource/google-sans/latin-400.css';
import '@fontsource/google-sans/latin-500.css';
import '@fontsource/google-sans/latin-600.css';
import '@fontsource/google-sans/latin-700.css';
import '@fontsource/google-sans/latin-ext-400.css';
import '@fontsource/google-sans/latin-ext-500.css';
import '@fontsource/google-sans/latin-ext-600.css';
import '@fontsource/google-sans/latin-ext-700.css';
import '@fontsource/google-sans/cyrillic-400.css';
import '@fontsource/google-sans/cyrillic-500.css';
import '@fontsource/google-sans/cyrillic-600.css';
import '@fontsource/google-sans/cyrillic-700.css';
import '@fontsource/google-sans/cyrillic-ext-400.css';
import '@fontsource/google-sans/cyrillic-ext-500.css';
import '@fontsource/google-sans/cyrillic-ext-600.css';
import '@fontsource/google-sans/cyrillic-ext-700.css';
import '@fontsource/google-sans/greek-400.css';
import '@fontsource/google-sans/greek-500.css';
import '@fontsource/google-sans/greek-600.css';
import '@fontsource/google-sans/greek-700.css';
import '@fontsource/google-sans/vietnamese-400.css';
import '@fontsource/google-sans/vietnamese-500.css';
import '@fontsource/google-sans/vietnamese-600.css';
import '@fontsource/google-sans/vietnamese-700.css';
